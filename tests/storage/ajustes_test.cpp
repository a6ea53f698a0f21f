// The transport's settings that only a real connection shows: the host name
// in the server's certificate, the built-in connection limit, the proxies of
// the environment, and an answer cut inside its header block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "apoyo/proxy_conectar.h"
#include "comun/formato.h"
#include "red.h"
#include "storage/servlet.h"

namespace sellomar::storage {
namespace {

using namespace std::chrono_literals;
using prueba::Servidor;
using namespace prueba_red;

// A listening socket on a loopback address and a port chosen by the system.
int Escuchar(const char* direccion, int& puerto) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, direccion, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  puerto = ntohs(a.sin_port);
  return fd;
}

using Proxy = prueba::ProxyConectar;

// Sets environment variables for one test and puts back what was there.
class Entorno {
 public:
  ~Entorno() {
    for (const auto& [nombre, valor] : previos_) {
      if (valor) {
        setenv(nombre.c_str(), valor->c_str(), 1);
      } else {
        unsetenv(nombre.c_str());
      }
    }
  }
  void Fijar(const std::string& nombre, const std::string& valor) {
    Guardar(nombre);
    setenv(nombre.c_str(), valor.c_str(), 1);
  }
  void Quitar(const std::string& nombre) {
    Guardar(nombre);
    unsetenv(nombre.c_str());
  }

 private:
  void Guardar(const std::string& nombre) {
    const char* v = std::getenv(nombre.c_str());
    previos_.emplace_back(nombre, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> previos_;
};

void SinProxies(Entorno& e) {
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    e.Quitar(v);
  }
}

TEST(Ajustes, UnCertificadoQueNoNombraElHostSeRechaza) {
  // The test CA signed this certificate for localhost, 127.0.0.1 and
  // 127.0.0.2; the server is dialled as 127.0.0.3.
  Entorno e;
  SinProxies(e);
  prueba::Opciones o = OpcionesTLS();
  o.host = "127.0.0.3";
  Servidor srv(o);
  ASSERT_TRUE(srv.Iniciar()) << srv.MotivoError();
  ASSERT_TRUE(srv.Base().starts_with("https://127.0.0.3:"));
  auto firma = srv.CrearFirma("doc");
  const Cliente cliente = ClienteDeCA();
  auto g = Get(cliente, srv.URLRetriever(), firma.fileid);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().mensaje().starts_with("GET " + firma.fileid + ": ")) << g.error().mensaje();
  EXPECT_NE(g.error().mensaje().find("127.0.0.3"), std::string::npos) << g.error().mensaje();
  auto p = PostCancel(cliente, srv.URLStorage(), firma.sessionid);
  ASSERT_FALSE(p);
  EXPECT_TRUE(srv.Diario().empty()) << "a request reached a server with another host's certificate";
}

TEST(Ajustes, ElApretonDeManosSinRespuestaSeCortaALosDiezSegundos) {
  // The client's own limits, no override: a listener that takes the
  // connection and never answers the TLS handshake.
  Entorno e;
  SinProxies(e);
  Crudo mudo(Crudo::Modo::Silencio);
  const Cliente cliente = ClienteDeCA();
  const auto inicio = std::chrono::steady_clock::now();
  auto g = Get(cliente, "https://127.0.0.1:" + std::to_string(mudo.Puerto()) + "/rt", "abc");
  const auto tardo = std::chrono::steady_clock::now() - inicio;
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().mensaje().starts_with("GET abc: Timeout was reached"))
      << g.error().mensaje();
  EXPECT_GE(tardo, 9s);
  EXPECT_LE(tardo, 20s);
  EXPECT_GE(mudo.Aceptadas(), 1);
}

TEST(Ajustes, ElProxyDelEntornoLlevaElIntercambioYNoProxyLoEvita) {
  Entorno e;
  SinProxies(e);
  Servidor srv(OpcionesTLS());
  ASSERT_TRUE(srv.Iniciar()) << srv.MotivoError();
  auto firma = srv.CrearFirma("doc");
  Proxy proxy;
  e.Fijar("HTTPS_PROXY", proxy.URL());
  const Cliente cliente = ClienteDeCA();
  auto g = Get(cliente, srv.URLRetriever(), firma.fileid);
  ASSERT_TRUE(g) << g.error().mensaje();
  const std::string destino = "localhost:" + std::to_string(srv.Puerto());
  ASSERT_EQ(proxy.Tuneles(), std::vector<std::string>{destino});
  ASSERT_EQ(srv.Diario().size(), 1u);

  e.Fijar("NO_PROXY", "localhost");
  auto directo = Get(cliente, srv.URLRetriever(), firma.fileid);
  ASSERT_TRUE(directo) << directo.error().mensaje();
  EXPECT_EQ(proxy.Tuneles().size(), 1u) << "NO_PROXY was not followed";
  EXPECT_EQ(srv.Diario().size(), 2u);
}

// A listener on 127.0.0.1 that answers each request with `respuesta` and
// closes the connection.
class Cortado {
 public:
  explicit Cortado(std::string respuesta) : respuesta_(std::move(respuesta)) {
    fd_ = Escuchar("127.0.0.1", puerto_);
    hilo_ = std::thread([this] {
      while (!fin_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string cabeza;
        if (prueba::LeerCabeza(c, cabeza)) send(c, respuesta_.data(), respuesta_.size(), MSG_NOSIGNAL);
        shutdown(c, SHUT_RDWR);
        close(c);
      }
    });
  }
  ~Cortado() {
    fin_ = true;
    hilo_.join();
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(puerto_) + "/st"; }

 private:
  std::string respuesta_;
  int fd_ = -1;
  int puerto_ = 0;
  std::thread hilo_;
  std::atomic<bool> fin_{false};
};

TEST(Ajustes, UnBloqueDeHeadersCortadoNoEsUnaRespuesta) {
  Entorno e;
  SinProxies(e);
  const Cliente cliente = ClienteDeCA();
  for (const std::string& cortada :
       {std::string("HTTP/1.1 200 OK\r\nContent-Le"), std::string("HTTP/1.1 200 OK\r\n"),
        std::string("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n")}) {
    Cortado srv(cortada);
    auto g = Get(cliente, srv.URL(), "abc");
    ASSERT_FALSE(g) << Citar(cortada);
    EXPECT_TRUE(g.error().mensaje().starts_with("GET abc: ")) << g.error().mensaje();
    // The put reports no answer, not an answer with an empty body.
    auto p = Put(cliente, srv.URL(), "abc", "CANCEL");
    ASSERT_FALSE(p) << Citar(cortada);
    EXPECT_EQ(p.error().mensaje().find("status="), std::string::npos) << p.error().mensaje();
  }
  // A whole head with a body that never comes is an answer, judged by what arrived.
  Cortado sinCuerpo("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nOK");
  auto p = Put(cliente, sinCuerpo.URL(), "abc", "CANCEL");
  ASSERT_TRUE(p) << p.error().mensaje();
}

}  // namespace
}  // namespace sellomar::storage
