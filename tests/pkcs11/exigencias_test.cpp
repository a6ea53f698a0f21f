// What real tokens demand beyond a plain login: keys that ask for the PIN at
// every signature (SoftHSM enforces CKA_ALWAYS_AUTHENTICATE for real), readers
// with their own keypad, the token's PIN length bounds, and a token pulled out
// while it is used (the fault-injecting driver answers the codes a removed
// token gives). Every signature is checked with OpenSSL.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "apoyo/modulo_fallas/fallas.h"
#include "apoyo/token_prueba.h"
#include "comun/secreto.h"
#include "pkcs11/token.h"

namespace sellomar::pkcs11 {
namespace {

using prueba::kPINPrueba;

constexpr const char* kDesconectado =
    "el token se desconectó — conectalo de nuevo y volvé a intentar";

// Notes joined, one per line.
std::string Todo(const Notas& notas) { return fmt::format("{}", fmt::join(notas, "\n")); }

// SoftHSM behind the fault-injecting driver, with its switches for the
// test's lifetime.
class ConFallas {
 public:
  ConFallas(std::initializer_list<std::pair<std::string, std::string>> v = {}) : entorno(v) {}
  Resultado<Apertura> Abrir() { return Open({prueba::ModuloFallas()}).apertura; }
  std::vector<std::string> Logins() const {
    std::vector<std::string> out;
    const prueba::Llamadas llamadas = entorno.Leer();
    for (const auto& l : llamadas.Lineas()) {
      if (l.rfind("C_Login", 0) == 0) out.push_back(l);
    }
    return out;
  }
  prueba::EntornoDeFallas entorno;
};

std::vector<Bytes> Digests(int n) {
  std::vector<Bytes> d;
  for (int i = 0; i < n; ++i)
    d.push_back(prueba::SHA256De("documento " + std::to_string(i)));
  return d;
}

// ---- Keys that ask for the PIN at every signature ---------------------------------

TEST(PINEnCadaFirma, UnaTandaDe50ConUnSoloPINYCadaFirmaVerifica) {
  auto def = prueba::CrearTokenPorDefecto(/*pinEnCadaFirma=*/true);
  ConFallas hsm;
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value()) << a.error().mensaje();
  Token& t = *a->token;

  auto mal = t.Login("654321");
  ASSERT_FALSE(mal.has_value());
  EXPECT_EQ(mal.error().mensaje(), "PIN incorrecto");

  Secreto pin(kPINPrueba);
  ASSERT_TRUE(t.Login(pin.ver()).has_value());
  EXPECT_TRUE(t.PINEnCadaFirma());
  EXPECT_EQ(t.CertificateDER(), def.certDER);

  const Signer signer = t.GetSigner(pin);
  const auto digests = Digests(50);
  for (size_t i = 0; i < digests.size(); ++i) {
    auto firma = signer.Sign(digests[i]);
    ASSERT_TRUE(firma.has_value()) << i << ": " << firma.error().mensaje();
    EXPECT_TRUE(prueba::VerificaFirma(def.certDER, digests[i], *firma)) << i;
  }
  // One user login (the wrong PIN's included) and one context login per signature.
  auto logins = hsm.Logins();
  ASSERT_EQ(logins.size(), 52u);
  EXPECT_EQ(logins[0], "C_Login usuario=1 pin=6bytes");
  EXPECT_EQ(logins[1], "C_Login usuario=1 pin=6bytes");
  for (size_t i = 2; i < logins.size(); ++i)
    EXPECT_EQ(logins[i], "C_Login usuario=2 pin=6bytes") << i;
  // The order of one signature: C_SignInit, the context login, C_Sign.
  const auto orden = hsm.entorno.Leer().Solo({"C_SignInit", "C_Login", "C_Sign"});
  ASSERT_GE(orden.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(orden.begin() + 2, orden.begin() + 6),
            (std::vector<std::string>{"C_SignInit", "C_Login", "C_Sign", "C_SignInit"}));

  // The signer reads the caller's buffer: once wiped, nothing is left to give.
  pin.Borrar();
  auto sinPIN = signer.Sign(digests[0]);
  ASSERT_FALSE(sinPIN.has_value());
  EXPECT_EQ(sinPIN.error().mensaje(),
            "la clave del token pide el PIN en cada firma y no hay PIN para darle");

  // What the logins and the signatures noticed.
  const Notas notas = t.TomarNotas();
  EXPECT_EQ(Todo(notas).find(kPINPrueba), std::string::npos);
  int avisos = 0;
  for (const auto& l : notas)
    avisos += l == "la clave del token pide el PIN en cada firma";
  EXPECT_EQ(avisos, 1);
}

TEST(PINEnCadaFirma, SoftHSMExigeElLoginDeContexto) {
  // The fault driver answers the context login itself without reaching
  // SoftHSM: the signature is then refused, so the test token really asks.
  auto def = prueba::CrearTokenPorDefecto(true);
  ConFallas hsm{{"SELLOMAR_FALLA", "C_Login:2:0x0"}};
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  Secreto pin(kPINPrueba);
  ASSERT_TRUE(a->token->Login(pin.ver()).has_value());
  auto r = a->token->GetSigner(pin).Sign(prueba::SHA256De("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().mensaje(), "pkcs11: 0x101: CKR_USER_NOT_LOGGED_IN");
}

TEST(PINEnCadaFirma, UnaClaveComunNoPideNadaMas) {
  auto def = prueba::CrearTokenPorDefecto(false);
  ConFallas hsm;
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  Secreto pin(kPINPrueba);
  ASSERT_TRUE(a->token->Login(pin.ver()).has_value());
  EXPECT_FALSE(a->token->PINEnCadaFirma());
  const Bytes d = prueba::SHA256De("x");
  auto f = a->token->GetSigner(pin).Sign(d);
  ASSERT_TRUE(f.has_value()) << f.error().mensaje();
  EXPECT_TRUE(prueba::VerificaFirma(def.certDER, d, *f));
  EXPECT_EQ(hsm.Logins().size(), 1u);
  EXPECT_EQ(Todo(a->token->TomarNotas()).find("pide el PIN"), std::string::npos);
}

TEST(PINEnCadaFirma, ElLoginDeContextoQueFallaEnLaSeptimaFirmaLaFrena) {
  auto def = prueba::CrearTokenPorDefecto(true);
  // The 1st C_Login is the user's; the 8th is the 7th signature's.
  ConFallas hsm{{"SELLOMAR_FALLA", "C_Login:8:0xA0"}};
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  Secreto pin(kPINPrueba);
  ASSERT_TRUE(a->token->Login(pin.ver()).has_value());
  const Signer signer = a->token->GetSigner(pin);
  const auto digests = Digests(10);
  for (size_t i = 0; i < 6; ++i) {
    auto f = signer.Sign(digests[i]);
    ASSERT_TRUE(f.has_value()) << i << ": " << f.error().mensaje();
    EXPECT_TRUE(prueba::VerificaFirma(def.certDER, digests[i], *f));
  }
  auto septima = signer.Sign(digests[6]);
  ASSERT_FALSE(septima.has_value());
  EXPECT_EQ(septima.error().mensaje(),
            "el token no aceptó el PIN para firmar: pkcs11: 0xA0: CKR_PIN_INCORRECT");
  EXPECT_FALSE(Is(septima.error(), ErrTokenDesconectado));
  EXPECT_EQ(hsm.entorno.Leer().Cuantas("C_Sign"), 6) << "no C_Sign after the refused login";
}

TEST(PINEnCadaFirma, UnPINBloqueadoEnLaFirmaEsErrTokenBloqueado) {
  auto def = prueba::CrearTokenPorDefecto(true);
  ConFallas hsm{{"SELLOMAR_FALLA", "C_Login:2:0xA4"}};
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  Secreto pin(kPINPrueba);
  ASSERT_TRUE(a->token->Login(pin.ver()).has_value());
  auto r = a->token->GetSigner(pin).Sign(prueba::SHA256De("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTokenBloqueado));
}

// ---- Readers with their own keypad ------------------------------------------------

TEST(Teclado, ElLoginYCadaLoginDeContextoVanSinPIN) {
  auto def = prueba::CrearTokenPorDefecto(true);
  ConFallas hsm{{"SELLOMAR_FALLAS_FLAGS", "0x100"},
                {"SELLOMAR_PIN_TECLADO", kPINPrueba},
                {"SELLOMAR_DEMORA", "C_Login:50"}};
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  auto e = a->token->EstadoDelPIN();
  ASSERT_TRUE(e.has_value() && e->teclado);
  ASSERT_TRUE(a->token->Login("").has_value());
  ASSERT_TRUE(a->token->PINEnCadaFirma());
  const Signer signer = a->token->GetSigner();
  const auto digests = Digests(3);
  for (const auto& d : digests) {
    auto f = signer.Sign(d);
    ASSERT_TRUE(f.has_value()) << f.error().mensaje();
    EXPECT_TRUE(prueba::VerificaFirma(def.certDER, d, *f));
  }
  EXPECT_EQ(hsm.Logins(),
            (std::vector<std::string>{"C_Login usuario=1 pin=nulo", "C_Login usuario=2 pin=nulo",
                                      "C_Login usuario=2 pin=nulo", "C_Login usuario=2 pin=nulo"}));
}

// ---- PIN length bounds --------------------------------------------------------------

TEST(LargoDelPIN, SoloLimitesCreiblesSeAplican) {
  struct Caso {
    unsigned long min, max;
    size_t largo;
    bool creibles, admitido;
  };
  for (const Caso& c : {
           Caso{4, 8, 4, true, true},
           Caso{4, 8, 8, true, true},
           Caso{4, 8, 3, true, false},
           Caso{4, 8, 9, true, false},
           Caso{6, 6, 6, true, true},
           Caso{1, 256, 256, true, true},
           Caso{1000, 1024, 4, false, true},  // no one types such a PIN: not a bound to ask again for
           Caso{0, 8, 20, false, true},       // no minimum reported
           Caso{4, 0, 20, false, true},       // no maximum reported
           Caso{8, 4, 1, false, true},        // maximum below minimum
           Caso{4, 257, 2000, false, true},  // a maximum no keypad would take
           Caso{4, ~0UL, 2, false, true},
       }) {
    EstadoPIN e;
    e.largoMinimo = c.min;
    e.largoMaximo = c.max;
    EXPECT_EQ(e.LimitesCreibles(), c.creibles) << c.min << ".." << c.max;
    EXPECT_EQ(e.LargoAdmitido(c.largo), c.admitido) << c.min << ".." << c.max << " " << c.largo;
  }
}

TEST(LargoDelPIN, LosLimitesLleganDelToken) {
  auto def = prueba::CrearTokenPorDefecto();
  ConFallas hsm{{"SELLOMAR_FALLAS_PIN_MIN", "6"}, {"SELLOMAR_FALLAS_PIN_MAX", "8"}};
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  auto e = a->token->EstadoDelPIN();
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->LargoAdmitido(kPINPrueba.size()));
  EXPECT_FALSE(e->LargoAdmitido(5));
  EXPECT_FALSE(e->LargoAdmitido(9));
}

// ---- A token pulled out --------------------------------------------------------------

struct Codigo {
  const char* hex;
  const char* nombre;
};
constexpr Codigo kDesconexiones[] = {{"0x32", "CKR_DEVICE_REMOVED"},
                                     {"0xE0", "CKR_TOKEN_NOT_PRESENT"},
                                     {"0x30", "CKR_DEVICE_ERROR"},
                                     {"0xB3", "CKR_SESSION_HANDLE_INVALID"}};

TEST(Desconexion, EnElLoginNoEsUnPINIncorrecto) {
  auto def = prueba::CrearTokenPorDefecto();
  for (const Codigo& c : kDesconexiones) {
    ConFallas hsm{{"SELLOMAR_FALLA", std::string("C_Login:1:") + c.hex}};
    auto a = hsm.Abrir();
    ASSERT_TRUE(a.has_value());
    auto r = a->token->Login(kPINPrueba);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrTokenDesconectado)) << c.nombre;
    EXPECT_FALSE(Is(r.error(), ErrTokenBloqueado));
    EXPECT_EQ(r.error().mensaje(),
              std::string(kDesconectado) + ": pkcs11: " + c.hex + ": " + c.nombre);
  }
  // Other refusals are not a disconnection.
  ConFallas hsm{{"SELLOMAR_FALLA", "C_Login:1:0xA0,C_Login:2:0x6"}};
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  for (int i = 0; i < 2; ++i) {
    auto r = a->token->Login(kPINPrueba);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(Is(r.error(), ErrTokenDesconectado)) << r.error().mensaje();
  }
}

TEST(Desconexion, EnLaTerceraFirma) {
  auto def = prueba::CrearTokenPorDefecto();
  // Each signature makes one C_SignInit and one C_Sign: the 3rd of each are
  // the 3rd signature's.
  for (const Codigo& c : kDesconexiones) {
    for (const std::string funcion : {"C_Sign:3:", "C_SignInit:3:"}) {
      ConFallas hsm{{"SELLOMAR_FALLA", funcion + c.hex}};
      auto a = hsm.Abrir();
      ASSERT_TRUE(a.has_value());
      ASSERT_TRUE(a->token->Login(kPINPrueba).has_value());
      const Signer s = a->token->GetSigner();
      const auto digests = Digests(3);
      ASSERT_TRUE(s.Sign(digests[0]).has_value());
      ASSERT_TRUE(s.Sign(digests[1]).has_value());
      auto r = s.Sign(digests[2]);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), ErrTokenDesconectado)) << funcion << c.nombre;
      EXPECT_EQ(r.error().mensaje().rfind(kDesconectado, 0), 0u) << r.error().mensaje();
    }
  }
}

TEST(Desconexion, EnElLoginDeContexto) {
  auto def = prueba::CrearTokenPorDefecto(true);
  ConFallas hsm{{"SELLOMAR_FALLA", "C_Login:4:0x32"}};
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  Secreto pin(kPINPrueba);
  ASSERT_TRUE(a->token->Login(pin.ver()).has_value());
  const Signer s = a->token->GetSigner(pin);
  const auto digests = Digests(3);
  ASSERT_TRUE(s.Sign(digests[0]).has_value());
  ASSERT_TRUE(s.Sign(digests[1]).has_value());
  auto r = s.Sign(digests[2]);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrTokenDesconectado));
  EXPECT_EQ(r.error().mensaje(), std::string(kDesconectado) + ": pkcs11: 0x32: CKR_DEVICE_REMOVED");
}

// A code that may or may not mean the token went away: the slot decides, and
// a reader is given up to a second to notice.
TEST(Desconexion, UnCodigoDudosoPreguntaAlSlot) {
  auto def = prueba::CrearTokenPorDefecto();
  struct Caso {
    const char* nombre;
    std::string falla;
    std::string ausente;  // SELLOMAR_AUSENTE_DESDE; empty: the token stays
    bool desconectado;
    std::string mensaje;  // when the token stays
  };
  const std::vector<Caso> casos = {
      {"firma, el lector lo nota 400 ms después", "C_Sign:2:0x5", "C_Sign:2:400", true, ""},
      {"firma, el token sigue", "C_Sign:2:0x5", "", false, "pkcs11: 0x5: CKR_GENERAL_ERROR"},
      {"firma, el lector lo nota tarde", "C_Sign:2:0x5", "C_Sign:2:3000", false, "pkcs11: 0x5: CKR_GENERAL_ERROR"},
      {"SignInit, sacado", "C_SignInit:2:0x6", "C_SignInit:2", true, ""},
      {"SignInit, el token sigue", "C_SignInit:2:0x6", "", false, "SignInit: pkcs11: 0x6: CKR_FUNCTION_FAILED"},
      {"login, sacado", "C_Login:1:0x5", "C_Login:1", true, ""},
      {"login, el token sigue", "C_Login:1:0x5", "", false, "login fallido: pkcs11: 0x5: CKR_GENERAL_ERROR"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nombre);
    ConFallas hsm{{"SELLOMAR_FALLA", c.falla}};
    if (!c.ausente.empty()) hsm.entorno.Fijar("SELLOMAR_AUSENTE_DESDE", c.ausente);
    auto a = hsm.Abrir();
    ASSERT_TRUE(a.has_value());
    Resultado<> r = a->token->Login(kPINPrueba);
    if (r) {
      const Signer s = a->token->GetSigner();
      const auto digests = Digests(2);
      ASSERT_TRUE(s.Sign(digests[0]).has_value());
      auto f = s.Sign(digests[1]);
      r = f ? Resultado<>{} : Fallo(f.error());
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Is(r.error(), ErrTokenDesconectado), c.desconectado) << r.error().mensaje();
    if (c.desconectado) {
      EXPECT_EQ(r.error().mensaje().rfind(kDesconectado, 0), 0u) << r.error().mensaje();
    } else {
      EXPECT_EQ(r.error().mensaje(), c.mensaje);
    }
    // The slot was asked, not the token's information read again.
    EXPECT_GE(hsm.entorno.Leer().Cuantas("C_GetSlotInfo"), 1);
  }
}

// A wrong PIN, a locked PIN and a PIN length the token refuses are told apart
// by their sentinel alone.
TEST(Login, CadaRechazoConSuCentinela) {
  auto def = prueba::CrearTokenPorDefecto();
  ConFallas hsm{{"SELLOMAR_FALLA", "C_Login:1:0xA0,C_Login:2:0xA4,C_Login:3:0xA2,C_Login:4:0xA1"}};
  auto a = hsm.Abrir();
  ASSERT_TRUE(a.has_value());
  struct Esperado {
    const Error* centinela;
    std::string mensaje;
  };
  const std::vector<Esperado> esperados = {
      {&ErrPINIncorrecto, "PIN incorrecto"},
      {&ErrTokenBloqueado, "token bloqueado — demasiados PINs incorrectos"},
      {&ErrLargoDelPIN, "login fallido: pkcs11: 0xA2: CKR_PIN_LEN_RANGE"},
      {nullptr, "login fallido: pkcs11: 0xA1: CKR_PIN_INVALID"},
  };
  for (const auto& e : esperados) {
    auto r = a->token->Login(kPINPrueba);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensaje(), e.mensaje);
    for (const Error* otro : {&ErrPINIncorrecto, &ErrTokenBloqueado, &ErrLargoDelPIN, &ErrTokenDesconectado}) {
      EXPECT_EQ(Is(r.error(), *otro), otro == e.centinela) << e.mensaje << " / " << otro->mensaje();
    }
  }
}

}  // namespace
}  // namespace sellomar::pkcs11
