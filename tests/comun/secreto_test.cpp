#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "comun/proceso.h"
#include "comun/secreto.h"

namespace sellomar {
namespace {

TEST(Secreto, BorrarLimpiaTodoElBuffer) {
  Secreto s("123456");
  const char* datos = s.ver().data();
  s.Borrar();
  EXPECT_TRUE(s.empty());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(datos[i], '\0') << i;
}

TEST(Secreto, MoverNoDejaCopiasEnElOrigen) {
  for (const std::string& pin : {std::string("1234"), std::string(40, '7')}) {
    Secreto origen(pin);
    const char* datos = origen.ver().data();
    Secreto destino(std::move(origen));
    EXPECT_EQ(destino.ver(), pin);
    EXPECT_TRUE(origen.ver().empty());
    // The source's buffer (inline or not) no longer holds the secret.
    if (origen.ver().data() == datos) {
      for (size_t i = 0; i < pin.size(); ++i) EXPECT_EQ(datos[i], '\0') << i;
    }
    Secreto otro;
    otro = std::move(destino);
    EXPECT_EQ(otro.ver(), pin);
    EXPECT_TRUE(destino.empty());
  }
}

// Kilobytes locked in memory by this process, from /proc/self/status.
long KilobytesBloqueados() {
  std::ifstream status("/proc/self/status");
  std::string clave;
  long valor = -1;
  while (status >> clave) {
    if (clave == "VmLck:") {
      status >> valor;
      break;
    }
  }
  return valor;
}

TEST(Secreto, ElBufferQuedaBloqueadoEnMemoriaMientrasExiste) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer turns mlock into a no-op";
#endif
  const long antes = KilobytesBloqueados();
  ASSERT_GE(antes, 0);
  {
    Secreto s("123456");
    if (!s.Bloqueado()) GTEST_SKIP() << "mlock refused here (RLIMIT_MEMLOCK)";
    EXPECT_GT(KilobytesBloqueados(), antes);
    // Another secret on pages of its own: releasing it leaves the first locked.
    { Secreto otro("654321"); }
    EXPECT_GT(KilobytesBloqueados(), antes);
    s.Borrar();
    EXPECT_GT(KilobytesBloqueados(), antes);
  }
  EXPECT_EQ(KilobytesBloqueados(), antes);
}

TEST(BorrarBloque, BorraHastaElFinDeLaAsignacionAunConNUL) {
  // A PIN with a NUL inside: what follows the NUL is wiped as well.
  const char pin[] = "12\0" "3456789";
  char* p = static_cast<char*>(std::malloc(sizeof pin));
  ASSERT_NE(p, nullptr);
  std::memcpy(p, pin, sizeof pin);
  const size_t tamanio = malloc_usable_size(p);
  std::memset(p + sizeof pin, 'x', tamanio - sizeof pin);
  BorrarBloque(p);
  for (size_t i = 0; i < tamanio; ++i) EXPECT_EQ(p[i], '\0') << i;
  std::free(p);
}

TEST(ProtegerProceso, SinVolcadoDeMemoriaNiRastreo) {
  ProtegerProceso();
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  struct rlimit limite {};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &limite), 0);
  EXPECT_EQ(limite.rlim_cur, 0u);
}

}  // namespace
}  // namespace sellomar
