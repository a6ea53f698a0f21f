// Writing a whole text to a descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "comun/descriptor.h"

namespace sellomar {
namespace {

std::atomic<int> gAlarmas{0};

extern "C" void contarAlarma(int) { gAlarmas.fetch_add(1, std::memory_order_relaxed); }

// A writer blocked on a full pipe is interrupted by a timer every
// millisecond (no SA_RESTART), so its writes end early: some after part of
// the text, some with EINTR. Every byte still arrives once and in order.
TEST(EscribirTodo, SigueTrasSenalesYEscriturasCortas) {
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  Descriptor leer(tubo[0]);
  Descriptor escribir(tubo[1]);
  (void)::fcntl(tubo[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: more waits

  std::string texto(std::size_t{8} * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < texto.size(); ++i) texto[i] = static_cast<char>(i % 251);

  std::string leido;
  std::thread lector([&] {
    // The timer's signal goes to the writer only.
    sigset_t alarma;
    sigemptyset(&alarma);
    sigaddset(&alarma, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarma, nullptr);
    char buf[1000];  // less than a pipe's worth: the writer waits often
    for (;;) {
      const ssize_t n = ::read(leer.fd(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      leido.append(buf, static_cast<std::size_t>(n));
    }
  });

  struct sigaction accion{};
  struct sigaction antes{};
  accion.sa_handler = contarAlarma;
  sigemptyset(&accion.sa_mask);
  accion.sa_flags = 0;  // no SA_RESTART: a blocked write returns early
  ASSERT_EQ(::sigaction(SIGALRM, &accion, &antes), 0);
  itimerval cada{{0, 1000}, {0, 1000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &cada, nullptr), 0);

  const bool ok = EscribirTodo(escribir.fd(), texto);

  itimerval parar{};
  (void)::setitimer(ITIMER_REAL, &parar, nullptr);
  (void)::sigaction(SIGALRM, &antes, nullptr);
  escribir.Cerrar();
  lector.join();

  EXPECT_TRUE(ok);
  ASSERT_EQ(leido.size(), texto.size());
  EXPECT_TRUE(leido == texto);
  RecordProperty("alarmas", gAlarmas.load());
}

TEST(EscribirTodo, FallaCuandoNadieLee) {
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  Descriptor escribir(tubo[1]);
  ::close(tubo[0]);
  struct sigaction ignorar{};
  struct sigaction antes{};
  ignorar.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignorar, &antes), 0);
  errno = 0;
  EXPECT_FALSE(EscribirTodo(escribir.fd(), "hola"));
  EXPECT_EQ(errno, EPIPE);
  (void)::sigaction(SIGPIPE, &antes, nullptr);

  EXPECT_FALSE(EscribirTodo(-1, "x"));
  EXPECT_TRUE(EscribirTodo(-1, ""));  // nothing to write: no call at all
}

}  // namespace
}  // namespace sellomar
