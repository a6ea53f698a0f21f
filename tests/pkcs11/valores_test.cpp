// A driver that reports counts and lengths no token has (the fault-injecting
// driver in front of a real SoftHSM token): each value ends the run as a
// driver error at the step where it is met, before anything is allocated for
// it, and the support report describes the driver instead of dying.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "apoyo/modulo_fallas/fallas.h"
#include "apoyo/token_prueba.h"
#include "driver.h"
#include "pkcs11/errores.h"
#include "pkcs11/inventario.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {
namespace {

using prueba::kPINPrueba;

// Where the value stops the run.
enum class Paso { Abrir, Login, Firma, Ninguno };

struct Caso {
  const char* nombre;
  std::string variable;
  std::string valor;
  Paso paso;
};

const std::string kSinInformacion = "0xffffffffffffffff";  // CK_UNAVAILABLE_INFORMATION
const std::string kMenosDos = "0xfffffffffffffffe";
const std::string kDosALa61 = "0x2000000000000000";
const std::string kDosALa62 = "0x4000000000000000";

const std::vector<Caso>& Casos() {
  static const std::vector<Caso> casos = {
      {"slots: 2^61", "SELLOMAR_FALLAS_SLOTS", kDosALa61, Paso::Abrir},
      {"slots: 10^8", "SELLOMAR_FALLAS_SLOTS", "100000000", Paso::Abrir},
      {"slots: -2", "SELLOMAR_FALLAS_SLOTS", kMenosDos, Paso::Abrir},
      {"slots: uno más que el tope", "SELLOMAR_FALLAS_SLOTS", "1025", Paso::Abrir},
      // The search fails: no certificate is seen, the login finds none.
      {"objetos: más que los pedidos", "SELLOMAR_FALLAS_OBJETOS", "1000", Paso::Login},
      {"certificado: sin información", "SELLOMAR_FALLAS_LARGO_ATRIBUTO", "0x11:" + kSinInformacion, Paso::Login},
      {"certificado: -2", "SELLOMAR_FALLAS_LARGO_ATRIBUTO", "0x11:" + kMenosDos, Paso::Login},
      {"certificado: 2^61", "SELLOMAR_FALLAS_LARGO_ATRIBUTO", "0x11:" + kDosALa61, Paso::Login},
      {"certificado: 100 MB", "SELLOMAR_FALLAS_LARGO_ATRIBUTO", "0x11:104857600", Paso::Login},
      {"CKA_ID: -2", "SELLOMAR_FALLAS_LARGO_ATRIBUTO", "0x102:" + kMenosDos, Paso::Login},
      {"todo atributo: 2^61", "SELLOMAR_FALLAS_LARGO_ATRIBUTO", kDosALa61, Paso::Login},
      // The key's attributes unreadable: the token's only key is still the one
      // used, and its signature verifies.
      {"CKA_MODULUS: -2", "SELLOMAR_FALLAS_LARGO_ATRIBUTO", "0x120:" + kMenosDos, Paso::Ninguno},
      {"firma: 2^62", "SELLOMAR_FALLAS_LARGO_FIRMA", kDosALa62, Paso::Firma},
      {"firma: sin información", "SELLOMAR_FALLAS_LARGO_FIRMA", kSinInformacion, Paso::Firma},
      {"firma: un byte más que la clave", "SELLOMAR_FALLAS_LARGO_FIRMA", "257", Paso::Firma},
      {"firma: escrita más larga que el lugar", "SELLOMAR_FALLAS_LARGO_FIRMA", "257!", Paso::Firma},
  };
  return casos;
}

TEST(ValoresImposibles, CadaUnoTerminaEnUnErrorDelDriver) {
  auto def = prueba::CrearTokenPorDefecto();
  for (const Caso& c : Casos()) {
    SCOPED_TRACE(c.nombre);
    prueba::EntornoDeFallas entorno({{c.variable, c.valor}});
    auto a = Open({prueba::ModuloFallas()}).apertura;
    if (c.paso == Paso::Abrir) {
      ASSERT_FALSE(a.has_value());
      EXPECT_FALSE(Is(a.error(), ErrNoHayTokens)) << a.error().mensaje();
      EXPECT_TRUE(Is(a.error(), ErrValorImposible)) << a.error().mensaje();
      EXPECT_EQ(a.error().mensaje().rfind("GetSlotList: el driver informa ", 0), 0u) << a.error().mensaje();
      continue;
    }
    ASSERT_TRUE(a.has_value()) << a.error().mensaje();
    auto login = a->token->Login(kPINPrueba);
    if (c.paso == Paso::Login) {
      ASSERT_FALSE(login.has_value());
      EXPECT_TRUE(Is(login.error(), ErrTrasLogin));
      EXPECT_TRUE(Is(login.error(), ErrSinCertificado)) << login.error().mensaje();
      continue;
    }
    ASSERT_TRUE(login.has_value()) << login.error().mensaje();
    const Bytes digest = prueba::SHA256De("documento");
    auto firma = a->token->GetSigner().Sign(digest);
    if (c.paso == Paso::Firma) {
      ASSERT_FALSE(firma.has_value());
      EXPECT_TRUE(Is(firma.error(), ErrValorImposible)) << firma.error().mensaje();
      EXPECT_FALSE(Is(firma.error(), ErrTokenDesconectado));
      continue;
    }
    ASSERT_TRUE(firma.has_value()) << firma.error().mensaje();
    EXPECT_TRUE(prueba::VerificaFirma(a->token->CertificateDER(), digest, *firma));
  }
}

TEST(ValoresImposibles, ElInformeDescribeAlDriver) {
  auto def = prueba::CrearTokenPorDefecto();
  for (const Caso& c : Casos()) {
    SCOPED_TRACE(c.nombre);
    prueba::EntornoDeFallas entorno({{c.variable, c.valor}});
    const DriverVisto v = Inspeccionar(prueba::ModuloFallas(), time(nullptr));
    EXPECT_TRUE(v.inicializa);
    if (c.paso == Paso::Abrir) {
      EXPECT_EQ(v.error.rfind("C_GetSlotList: el driver informa ", 0), 0u) << v.error;
      EXPECT_TRUE(v.tokens.empty());
      continue;
    }
    EXPECT_EQ(v.error, "");
    // SoftHSM's free slot shows as a second, uninitialized token.
    const auto t = std::find_if(v.tokens.begin(), v.tokens.end(),
                                [](const TokenVisto& x) { return x.Label == prueba::kEtiquetaPrueba; });
    ASSERT_NE(t, v.tokens.end());
    // Nothing is signed here: only the certificate reads can fail.
    EXPECT_EQ(t->certificados.size(), c.paso == Paso::Login ? 0u : 1u);
  }
}

}  // namespace
}  // namespace sellomar::pkcs11
