// The look at a driver without a PIN: what it lists on real SoftHSM tokens
// (directly and behind the fault-injecting driver), and that it never logs in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apoyo/modulo_fallas/fallas.h"
#include "apoyo/token_prueba.h"
#include "pkcs11/inventario.h"

namespace sellomar::pkcs11 {
namespace {

using prueba::ClavePrueba;
using prueba::DatosCert;
using prueba::TokenPrueba;

constexpr time_t kDia = 24 * 3600;

TEST(Inventario, UnTokenConSuCertificadoYSuClave) {
  auto def = prueba::CrearTokenPorDefecto();
  // A CA certificate and an expired one beside the holder's.
  ClavePrueba ca = ClavePrueba::RSA(2048);
  DatosCert datosCA;
  datosCA.cn = "CA de prueba";
  datosCA.serialNumber = "";
  datosCA.ca = true;
  def.token->ImportarCertificado(prueba::HacerCertificado(ca, datosCA), "");
  ClavePrueba vieja = ClavePrueba::RSA(2048);
  DatosCert datosViejo;
  datosViejo.desde = time(nullptr) - 400 * kDia;
  datosViejo.hasta = time(nullptr) - 30 * kDia;
  def.token->ImportarCertificado(prueba::HacerCertificado(vieja, datosViejo), "09");

  prueba::EntornoDeFallas entorno;
  const DriverVisto v = Inspeccionar(prueba::ModuloFallas(), time(nullptr));
  EXPECT_TRUE(v.existe);
  EXPECT_TRUE(v.carga);
  EXPECT_TRUE(v.inicializa);
  EXPECT_EQ(v.error, "");
  EXPECT_GE(v.slots, 2u) << "SoftHSM also offers a free slot";
  // SoftHSM's free slot holds a token that is not initialized.
  ASSERT_EQ(v.tokens.size(), 2u);
  EXPECT_EQ(v.tokens[1].error, "el token no está inicializado");
  const TokenVisto& t = v.tokens[0];
  EXPECT_EQ(t.Label, "Token de prueba");
  EXPECT_EQ(t.Manufacturer, "SoftHSM project");
  EXPECT_EQ(t.error, "");
  EXPECT_FALSE(t.estado.bloqueado || t.estado.teclado);
  ASSERT_EQ(t.certificados.size(), 3u);

  int utilizables = 0;
  for (const auto& c : t.certificados) {
    if (c.ca) {
      EXPECT_EQ(c.Subject, "CA de prueba");
      EXPECT_EQ(c.clave, ClaveVista::NoSeVe);
      EXPECT_FALSE(c.Utilizable());
    } else if (!c.vigente) {
      EXPECT_EQ(c.clave, ClaveVista::NoSeVe);
      EXPECT_FALSE(c.elegido);
    } else {
      // SoftHSM hides the private key until the PIN; its public half shows.
      EXPECT_EQ(c.Subject, "María Pérez");
      EXPECT_EQ(c.SerialNumber, "CUIL 20123456789");
      EXPECT_TRUE(c.rsa);
      EXPECT_TRUE(c.elegido);
      EXPECT_EQ(c.clave, ClaveVista::Publica);
      EXPECT_FALSE(c.pinEnCadaFirma.has_value());
      EXPECT_TRUE(c.Utilizable());
    }
    utilizables += c.Utilizable();
  }
  EXPECT_EQ(utilizables, 1);

  const auto llamadas = entorno.Leer();
  EXPECT_EQ(llamadas.Cuantas("C_Login"), 0) << "never logs in";
  EXPECT_EQ(llamadas.Cuantas("C_Initialize"), 1);
  EXPECT_EQ(llamadas.Cuantas("C_Finalize"), 1);
  EXPECT_EQ(llamadas.Cuantas("C_OpenSession"), llamadas.Cuantas("C_CloseSession"));
}

TEST(Inventario, UnaClaveOcultaHastaElPINNoSeAdivina) {
  // Only the private key is on the token (no public half) and SoftHSM hides it
  // until the PIN: the certificate is listed, its key is not seen, and whether
  // the key asks for the PIN at every signature stays unknown.
  auto def = prueba::CrearTokenPorDefecto(/*pinEnCadaFirma=*/true);
  const DriverVisto v = Inspeccionar(prueba::ModuloSoftHSM(), time(nullptr));
  ASSERT_FALSE(v.tokens.empty());
  ASSERT_EQ(v.tokens[0].certificados.size(), 1u);
  const auto& c = v.tokens[0].certificados[0];
  EXPECT_TRUE(c.elegido);
  EXPECT_EQ(c.clave, ClaveVista::NoSeVe);
  EXPECT_FALSE(c.pinEnCadaFirma.has_value());
  EXPECT_FALSE(c.Utilizable());
}

TEST(Inventario, FlagsDelPINYTokenBloqueado) {
  auto def = prueba::CrearTokenPorDefecto();
  prueba::EntornoDeFallas entorno{{"SELLOMAR_FALLAS_FLAGS", "0x70100"}};
  const DriverVisto v = Inspeccionar(prueba::ModuloFallas(), time(nullptr));
  ASSERT_FALSE(v.tokens.empty());
  const EstadoPIN& e = v.tokens[0].estado;
  EXPECT_TRUE(e.teclado && e.pocosIntentos && e.ultimoIntento && e.bloqueado);
}

TEST(Inventario, DriversQueFaltanNoCarganONoInicializan) {
  const DriverVisto falta = Inspeccionar("/nonexistent/libninguno.so", time(nullptr));
  EXPECT_FALSE(falta.existe);
  EXPECT_FALSE(falta.carga);

  // A file that is not a library.
  TokenPrueba tok;
  const DriverVisto noCarga = Inspeccionar(tok.Conf(), time(nullptr));
  EXPECT_TRUE(noCarga.existe);
  EXPECT_FALSE(noCarga.carga);
  EXPECT_NE(noCarga.error, "");

  {
    prueba::EntornoDeFallas entorno{{"SELLOMAR_FALLA", "C_Initialize:1:0x5"}};
    const DriverVisto noInicia = Inspeccionar(prueba::ModuloFallas(), time(nullptr));
    EXPECT_TRUE(noInicia.carga);
    EXPECT_FALSE(noInicia.inicializa);
    EXPECT_EQ(noInicia.error, "C_Initialize: pkcs11: 0x5: CKR_GENERAL_ERROR");
    EXPECT_TRUE(noInicia.tokens.empty());
  }
  {
    prueba::EntornoDeFallas sinTokens{{"SELLOMAR_SIN_TOKENS", "1"}};
    const DriverVisto vacio = Inspeccionar(prueba::ModuloFallas(), time(nullptr));
    EXPECT_TRUE(vacio.inicializa);
    EXPECT_TRUE(vacio.tokens.empty());
  }
}

}  // namespace
}  // namespace sellomar::pkcs11
