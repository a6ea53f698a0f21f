// Certificate and key selection: object search and attribute reads over a
// simulated driver (a function list of our own), and the choice rules over
// real certificates made with OpenSSL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apoyo/token_prueba.h"
#include "certificado.h"
#include "driver.h"
#include "pkcs11/errores.h"
#include "seleccion.h"

namespace sellomar::pkcs11 {
namespace {

using prueba::ClavePrueba;
using prueba::DatosCert;
using prueba::HacerCertificado;

constexpr time_t kDia = 24 * 3600;
// A fixed instant for the rules: 2030-06-15 12:00:00 UTC.
constexpr time_t kAhora = 1907755200;

// ---- A simulated driver's objects -------------------------------------------------

struct Objeto {
  CK_OBJECT_CLASS clase;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> atributos;  // absent: the read fails
};

// A driver's function list whose object calls answer from `objs`; the
// session `s` is open on it.
class ObjetosFalsos {
 public:
  std::vector<Objeto> objs;   // handle = index + 1
  CK_ULONG porLlamada = 1000;  // the driver hands out at most this many per call
  bool fallaInit = false;
  int fallaFindEnLlamada = 0;  // 1-based; 0: never
  bool atributoSinValores = false;

  int finds = 0, finals = 0;
  std::vector<CK_ULONG> maximosPedidos;
  std::vector<std::pair<CK_OBJECT_HANDLE, CK_ATTRIBUTE_TYPE>> lecturas;  // one per attribute asked
  std::vector<CK_OBJECT_HANDLE> leidos;  // one per C_GetAttributeValue

  Sesion s;

  ObjetosFalsos() {
    actual_ = this;
    lista_.C_Initialize = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
    lista_.C_Finalize = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
    lista_.C_Logout = [](CK_SESSION_HANDLE) -> CK_RV { return CKR_OK; };
    lista_.C_CloseSession = [](CK_SESSION_HANDLE) -> CK_RV { return CKR_OK; };
    lista_.C_FindObjectsInit = [](CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
      return actual_->FindObjectsInit(t, n);
    };
    lista_.C_FindObjects = [](CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR h, CK_ULONG max, CK_ULONG_PTR n) {
      return actual_->FindObjects(h, max, n);
    };
    lista_.C_FindObjectsFinal = [](CK_SESSION_HANDLE) -> CK_RV {
      ++actual_->finals;
      return CKR_OK;
    };
    lista_.C_GetAttributeValue = [](CK_SESSION_HANDLE, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
      return actual_->GetAttributeValue(h, t, n);
    };
    driver_ = std::make_shared<Driver>(&lista_, nullptr);
    EXPECT_TRUE(driver_->Initialize().has_value());
    s = Sesion(driver_, 1);
  }
  ~ObjetosFalsos() {
    s.Cerrar();
    driver_->Descargar();
    actual_ = nullptr;
  }

  CK_OBJECT_HANDLE Agregar(Objeto o) {
    objs.push_back(std::move(o));
    return objs.size();
  }

 private:
  CK_RV FindObjectsInit(CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    if (fallaInit) return CKR_ATTRIBUTE_TYPE_INVALID;
    // One attribute: CKA_CLASS as a CK_ULONG.
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(t[0].type, CKA_CLASS);
    EXPECT_EQ(t[0].ulValueLen, sizeof(CK_ULONG));
    std::memcpy(&clase_, t[0].pValue, sizeof clase_);
    pos_ = 0;
    return CKR_OK;
  }
  CK_RV FindObjects(CK_OBJECT_HANDLE_PTR h, CK_ULONG max, CK_ULONG_PTR n) {
    ++finds;
    maximosPedidos.push_back(max);
    if (finds == fallaFindEnLlamada) return CKR_ATTRIBUTE_TYPE_INVALID;
    CK_ULONG k = 0;
    while (pos_ < objs.size() && k < std::min(max, porLlamada)) {
      if (objs[pos_].clase == clase_) h[k++] = pos_ + 1;
      ++pos_;
    }
    *n = k;
    return CKR_OK;
  }
  // As the standard has it: every attribute processed, the first problem
  // returned.
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
    leidos.push_back(h);
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < n; ++i) {
      lecturas.emplace_back(h, t[i].type);
      if (atributoSinValores) {
        t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        continue;
      }
      const auto& attrs = objs.at(h - 1).atributos;
      auto it = attrs.find(t[i].type);
      if (it == attrs.end()) {
        t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (rv == CKR_OK) rv = CKR_ATTRIBUTE_TYPE_INVALID;
        continue;
      }
      if (t[i].pValue != nullptr) {
        if (t[i].ulValueLen < it->second.size()) {
          t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
          if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
          continue;
        }
        std::copy(it->second.begin(), it->second.end(), static_cast<uint8_t*>(t[i].pValue));
      }
      t[i].ulValueLen = it->second.size();
    }
    return rv;
  }

  static inline ObjetosFalsos* actual_ = nullptr;
  CK_FUNCTION_LIST lista_{};
  std::shared_ptr<Driver> driver_;
  CK_OBJECT_CLASS clase_ = 0;
  size_t pos_ = 0;
};

Objeto CertObj(const Bytes& der, const Bytes& id = {0x01}) {
  return Objeto{CKO_CERTIFICATE, {{CKA_VALUE, der}, {CKA_ID, id}}};
}
Objeto ClaveObj(const Bytes& id, const Bytes& modulus) {
  return Objeto{CKO_PRIVATE_KEY, {{CKA_ID, id}, {CKA_MODULUS, modulus}}};
}

// ---- Search ---------------------------------------------------------------------------

TEST(Buscar, SesentaYCuatroEnUnaLlamada) {
  ObjetosFalsos o;
  for (int i = 0; i < 100; ++i) o.Agregar({CKO_PRIVATE_KEY, {}});
  o.Agregar({CKO_CERTIFICATE, {}});
  auto h = buscar(o.s, CKO_PRIVATE_KEY);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.front(), 1u);
  EXPECT_EQ(h.back(), 64u);
  EXPECT_EQ(o.maximosPedidos, (std::vector<CK_ULONG>{64}));
  EXPECT_EQ(o.finals, 1);
}

TEST(Buscar, UnDriverQueDaMenosPorLlamadaLlegaHastaSesentaYCuatro) {
  ObjetosFalsos o;
  o.porLlamada = 15;
  for (int i = 0; i < 100; ++i) o.Agregar({CKO_CERTIFICATE, {}});
  auto h = buscar(o.s, CKO_CERTIFICATE);
  EXPECT_EQ(h.size(), 64u);
  // Each call asks only for what is missing.
  EXPECT_EQ(o.maximosPedidos, (std::vector<CK_ULONG>{64, 49, 34, 19, 4}));
}

TEST(Buscar, SoloLosDeLaClasePedidaYHastaQueNoVenganMas) {
  ObjetosFalsos o;
  o.Agregar({CKO_CERTIFICATE, {}});
  o.Agregar({CKO_PRIVATE_KEY, {}});
  o.Agregar({CKO_CERTIFICATE, {}});
  auto h = buscar(o.s, CKO_CERTIFICATE);
  EXPECT_EQ(h, (std::vector<CK_OBJECT_HANDLE>{1, 3}));
  EXPECT_EQ(o.finds, 2);  // the second call brings nothing
  EXPECT_EQ(o.finals, 1);
}

TEST(Buscar, ErroresAcortanLaLista) {
  {
    ObjetosFalsos o;
    o.fallaInit = true;
    o.Agregar({CKO_CERTIFICATE, {}});
    EXPECT_TRUE(buscar(o.s, CKO_CERTIFICATE).empty());
    EXPECT_EQ(o.finds, 0);
    EXPECT_EQ(o.finals, 0) << "no FindObjectsFinal after a failed init";
  }
  {
    ObjetosFalsos o;
    o.porLlamada = 16;
    for (int i = 0; i < 40; ++i) o.Agregar({CKO_CERTIFICATE, {}});
    o.fallaFindEnLlamada = 2;
    auto h = buscar(o.s, CKO_CERTIFICATE);
    EXPECT_EQ(h.size(), 16u);
    EXPECT_EQ(o.finds, 2);
    EXPECT_EQ(o.finals, 1);
  }
}

TEST(Atributo, IlegibleEsVacio) {
  ObjetosFalsos o;
  CK_OBJECT_HANDLE h = o.Agregar(Objeto{CKO_PRIVATE_KEY, {{CKA_ID, {0xAB}}}});
  Notas notas;
  EXPECT_EQ(atributo(o.s, h, CKA_ID, notas), Bytes{0xAB});
  EXPECT_TRUE(atributo(o.s, h, CKA_MODULUS, notas).empty());
  o.atributoSinValores = true;
  EXPECT_TRUE(atributo(o.s, h, CKA_ID, notas).empty());
}

// ---- Real certificates for the rules -------------------------------------------------

class Certs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new std::vector<ClavePrueba>();
    for (int i = 0; i < 4; ++i) rsa_->push_back(ClavePrueba::RSA(1024));
    ec_ = new ClavePrueba(ClavePrueba::EC());
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
  }

  // A certificate valid from `desde` to `hasta` days around kAhora.
  static certEnToken Hacer(const ClavePrueba& k, long desde, long hasta, bool ca = false, Bytes id = {},
                           long serie = 1) {
    DatosCert d;
    d.desde = kAhora + desde * kDia;
    d.hasta = kAhora + hasta * kDia;
    d.ca = ca;
    d.serie = serie;
    Bytes der = HacerCertificado(k, d);
    auto c = Certificado::DesdeDER(der);
    EXPECT_TRUE(c.has_value());
    return certEnToken{std::move(id), der, *c};
  }
  static const ClavePrueba& R(int i) { return (*rsa_)[i]; }
  static const ClavePrueba& EC() { return *ec_; }

  static std::vector<ClavePrueba>* rsa_;
  static ClavePrueba* ec_;
};
std::vector<ClavePrueba>* Certs::rsa_ = nullptr;
ClavePrueba* Certs::ec_ = nullptr;

TEST_F(Certs, LoQueSeLeeDelCertificado) {
  DatosCert d;
  d.serie = 0xAB12;
  d.desde = 1700000000;
  d.hasta = 1800000000;
  Bytes der = HacerCertificado(R(0), d);
  auto c = Certificado::DesdeDER(der);
  ASSERT_TRUE(c.has_value()) << c.error().mensaje();
  EXPECT_EQ(c->CN(), "María Pérez");
  EXPECT_EQ(c->SerialNumber(), "CUIL 20123456789");
  EXPECT_EQ(c->NotBefore(), 1700000000);
  EXPECT_EQ(c->NotAfter(), 1800000000);
  EXPECT_EQ(c->SerieHex(), "ab12");
  EXPECT_FALSE(c->EsCA());
  EXPECT_TRUE(c->EsRSA());
  EXPECT_EQ(c->Modulo(), R(0).Modulo());

  DatosCert ca;
  ca.ca = true;
  ca.serialNumber = "";
  ca.serie = 5;
  auto cc = Certificado::DesdeDER(HacerCertificado(EC(), ca));
  ASSERT_TRUE(cc.has_value());
  EXPECT_TRUE(cc->EsCA());
  EXPECT_FALSE(cc->EsRSA());
  EXPECT_TRUE(cc->Modulo().empty());
  EXPECT_EQ(cc->SerialNumber(), "");
  EXPECT_EQ(cc->SerieHex(), "5");

  Bytes cola = der;
  cola.push_back(0);
  EXPECT_FALSE(Certificado::DesdeDER(cola).has_value());
  EXPECT_FALSE(Certificado::DesdeDER(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}).has_value());
  EXPECT_FALSE(Certificado::DesdeDER({}).has_value());
}

TEST(FechaLocal, DiaMesAnioEnLaZonaDeLaMaquina) {
  const char* antes = getenv("TZ");
  std::string guardado = antes ? antes : "";
  setenv("TZ", "ART3", 1);  // three hours behind UTC
  tzset();
  EXPECT_EQ(FechaLocal(1907715600), "14/06/2030");  // 2030-06-15 01:00 UTC
  EXPECT_EQ(FechaLocal(1907726400), "15/06/2030");  // 2030-06-15 04:00 UTC
  EXPECT_EQ(FechaLocal(1704078000), "01/01/2024");  // 2024-01-01 03:00 UTC
  // The year keeps four digits also before year 1000.
  EXPECT_EQ(FechaLocal(-30627460800), "15/06/0999");  // 0999-06-15 12:00 UTC
  EXPECT_EQ(FechaLocal(-61788398400), "02/01/0012");  // 0012-01-02 12:00 UTC
  if (antes) {
    setenv("TZ", guardado.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(Certs, VigenteIncluyeAmbosExtremos) {
  certEnToken c = Hacer(R(0), -10, 10);
  const time_t desde = c.cert.NotBefore(), hasta = c.cert.NotAfter();
  EXPECT_TRUE(vigente(c.cert, desde));
  EXPECT_FALSE(vigente(c.cert, desde - 1));
  EXPECT_TRUE(vigente(c.cert, hasta));
  EXPECT_FALSE(vigente(c.cert, hasta + 1));
}

TEST_F(Certs, ReglasDeEleccion) {
  // Named certificates (days relative to kAhora).
  std::map<std::string, certEnToken> c;
  c.emplace("vigente", Hacer(R(0), -100, 100));
  c.emplace("vigenteLargo", Hacer(R(1), -100, 300));
  c.emplace("vigenteIgual", Hacer(R(2), -50, 100));  // same end as "vigente"
  c.emplace("vencido", Hacer(R(1), -400, -10));
  c.emplace("futuro", Hacer(R(2), 10, 900));
  c.emplace("ca", Hacer(R(3), -100, 100, /*ca=*/true));
  c.emplace("caLarga", Hacer(R(3), -100, 3000, /*ca=*/true));
  c.emplace("ec", Hacer(EC(), -100, 5000));
  // A certificate whose end is exactly kAhora, and one that ended a second ago.
  {
    DatosCert d;
    d.desde = kAhora - 100 * kDia;
    d.hasta = kAhora;
    Bytes der = HacerCertificado(R(0), d);
    c.emplace("terminaAhora", certEnToken{{}, der, *Certificado::DesdeDER(der)});
    d.hasta = kAhora - 1;
    der = HacerCertificado(R(0), d);
    c.emplace("terminoHaceUnSegundo", certEnToken{{}, der, *Certificado::DesdeDER(der)});
  }
  // The "futuro" certificate ends later than everything valid.
  c.emplace("futuroCorto", Hacer(R(2), 10, 50));

  struct Caso {
    std::vector<std::string> lista;
    std::string elegido;  // empty: none
  };
  const std::vector<Caso> casos = {
      {{}, ""},
      {{"ec"}, ""},
      {{"ec", "vigente"}, "vigente"},
      {{"vigente", "ec"}, "vigente"},
      {{"ca", "vencido"}, "vencido"},        // end-entity beats CA even expired
      {{"caLarga", "vencido"}, "vencido"},
      {{"ca", "caLarga"}, "caLarga"},        // both CA: the later end
      {{"ca"}, "ca"},                        // a CA is chosen when alone
      {{"futuro", "vigente"}, "vigente"},    // valid beats not yet valid
      {{"vencido", "futuro"}, "futuro"},     // neither valid: the later end
      {{"futuroCorto", "vencido"}, "futuroCorto"},
      {{"vigente", "vigenteLargo"}, "vigenteLargo"},
      {{"vigenteLargo", "vigente"}, "vigenteLargo"},
      {{"vigente", "vigenteIgual"}, "vigente"},  // tie: the first found stays
      {{"vigenteIgual", "vigente"}, "vigenteIgual"},
      {{"terminaAhora", "futuro"}, "terminaAhora"},  // its last instant still counts
      {{"terminoHaceUnSegundo", "futuro"}, "futuro"},
      {{"ec", "ca", "futuro", "vencido", "vigente", "vigenteLargo"}, "vigenteLargo"},
  };
  for (const Caso& caso : casos) {
    std::vector<certEnToken> lista;
    for (const auto& n : caso.lista) lista.push_back(c.at(n));
    const certEnToken* e = elegirCertificado(lista, kAhora);
    std::string nombre;
    if (e != nullptr) {
      for (size_t i = 0; i < lista.size(); ++i) {
        if (&lista[i] == e) nombre = caso.lista[i];
      }
    }
    std::string desc;
    for (const auto& n : caso.lista) desc += n + " ";
    EXPECT_EQ(nombre, caso.elegido) << "[" << desc << "]";
  }
  EXPECT_FALSE(sirveParaFirmar(c.at("ec").cert));
  EXPECT_TRUE(sirveParaFirmar(c.at("ca").cert));
}

// A certificate meant to sign documents beats one meant to authenticate, even
// one that expires later, whichever extension says what the key is for; one
// with neither extension ranks by the other rules, and one whose keyUsage
// cannot be decoded after every other that is not a CA.
TEST_F(Certs, FirmaAntesQueAutenticacion) {
  auto hacer = [](const ClavePrueba& k, long hasta, std::string uso, std::string extendido) {
    DatosCert d;
    d.desde = kAhora - 100 * kDia;
    d.hasta = kAhora + hasta * kDia;
    d.usoDeClave = std::move(uso);
    d.usoExtendido = std::move(extendido);
    Bytes der = HacerCertificado(k, d);
    return certEnToken{{}, der, *Certificado::DesdeDER(der)};
  };
  std::map<std::string, certEnToken> c;
  c.emplace("firma", hacer(R(0), 100, "digitalSignature,nonRepudiation", ""));
  c.emplace("soloNoRepudio", hacer(R(0), 50, "nonRepudiation", ""));
  c.emplace("autenticacion", hacer(R(1), 300, "digitalSignature", ""));
  c.emplace("clientAuth", hacer(R(1), 300, "digitalSignature,nonRepudiation", "clientAuth"));
  c.emplace("clientAuthYCorreo", hacer(R(1), 300, "digitalSignature,nonRepudiation", "clientAuth,emailProtection"));
  c.emplace("sinUso", hacer(R(2), 300, "-", ""));
  c.emplace("sinUsoClientAuth", hacer(R(2), 300, "-", "clientAuth"));
  // A logon certificate: no keyUsage, client authentication and smart-card logon.
  c.emplace("logon", hacer(R(2), 300, "-", "clientAuth,msSmartcardLogin"));
  c.emplace("correoYCliente", hacer(R(2), 300, "-", "emailProtection,clientAuth"));
  c.emplace("servidor", hacer(R(2), 300, "-", "serverAuth"));
  // A keyUsage that does not decode (a NULL where a BIT STRING belongs).
  c.emplace("usoIlegible", hacer(R(2), 300, "DER:0500", ""));
  c.emplace("firmaDocumentos", hacer(R(2), 300, "digitalSignature", "1.3.6.1.5.5.7.3.36"));
  c.emplace("cualquiera", hacer(R(2), 300, "-", "clientAuth,anyExtendedKeyUsage"));
  c.emplace("firmaVencida", Hacer(R(0), -400, -10));
  c.emplace("ca", Hacer(R(3), -100, 100, /*ca=*/true));

  struct Caso {
    std::vector<std::string> lista;
    std::string elegido;
  };
  const std::vector<Caso> casos = {
      {{"autenticacion", "firma"}, "firma"},
      {{"firma", "autenticacion"}, "firma"},
      {{"clientAuth", "firma"}, "clientAuth"},  // nonRepudiation: a signing certificate, the later end
      {{"soloNoRepudio", "autenticacion"}, "soloNoRepudio"},
      {{"clientAuthYCorreo", "firma"}, "clientAuthYCorreo"},  // not only clientAuth: the later end
      {{"sinUso", "firma"}, "sinUso"},                        // no keyUsage: as before, the later end
      {{"sinUsoClientAuth", "firma"}, "firma"},
      {{"autenticacion", "firmaVencida"}, "firmaVencida"},    // never the authentication key
      {{"ca", "autenticacion"}, "autenticacion"},             // a CA still goes last
      {{"autenticacion", "sinUsoClientAuth"}, "autenticacion"},  // both for authentication: the first found
      {{"logon", "firma"}, "firma"},
      {{"firma", "logon"}, "firma"},
      {{"correoYCliente", "firma"}, "firma"},
      {{"servidor", "firma"}, "firma"},
      {{"usoIlegible", "firma"}, "firma"},
      {{"usoIlegible", "autenticacion"}, "autenticacion"},  // undecodable ranks last
      {{"usoIlegible", "ca"}, "usoIlegible"},              // a CA still goes after it
      {{"firmaDocumentos", "firma"}, "firmaDocumentos"},   // document signing: the later end
      {{"cualquiera", "firma"}, "cualquiera"},             // any purpose is not only authentication
  };
  for (const Caso& caso : casos) {
    std::vector<certEnToken> lista;
    for (const auto& n : caso.lista) lista.push_back(c.at(n));
    const certEnToken* e = elegirCertificado(lista, kAhora);
    ASSERT_NE(e, nullptr);
    std::string nombre;
    for (size_t i = 0; i < lista.size(); ++i) {
      if (&lista[i] == e) nombre = caso.lista[i];
    }
    EXPECT_EQ(nombre, caso.elegido) << "[" << caso.lista[0] << " " << caso.lista[1] << "]";
  }
  EXPECT_FALSE(c.at("firma").cert.ParaAutenticar());
  EXPECT_FALSE(c.at("sinUso").cert.ParaAutenticar());
  EXPECT_TRUE(c.at("autenticacion").cert.ParaAutenticar());
  EXPECT_FALSE(c.at("clientAuth").cert.ParaAutenticar());
  EXPECT_TRUE(c.at("logon").cert.ParaAutenticar());
  EXPECT_TRUE(c.at("correoYCliente").cert.ParaAutenticar());
  EXPECT_TRUE(c.at("usoIlegible").cert.UsoIlegible());
  EXPECT_FALSE(c.at("usoIlegible").cert.ParaAutenticar());
  EXPECT_FALSE(c.at("firma").cert.UsoIlegible());
}

TEST_F(Certs, ClaveDeUnCertificado) {
  certEnToken cert = Hacer(R(0), -1, 100, false, {0x01});
  Bytes mod = R(0).Modulo();
  Bytes conCero = mod;
  conCero.insert(conCero.begin(), {0x00, 0x00});
  Bytes otro = R(1).Modulo();

  struct Caso {
    std::string que;
    std::vector<claveEnToken> claves;
    std::optional<CK_OBJECT_HANDLE> esperado;
  };
  const std::vector<Caso> casos = {
      {"modulus exacto", {{5, {}, mod}}, 5},
      {"modulus con ceros delante", {{5, {0x09}, conCero}}, 5},
      {"el modulus gana al CKA_ID aunque venga después", {{4, {0x01}, otro}, {5, {0x02}, mod}}, 5},
      {"CKA_ID cuando ningún modulus se conoce", {{4, {0x02}, {}}, {5, {0x01}, {}}}, 5},
      // A known modulus that is not the certificate's: the shared CKA_ID
      // belongs to another certificate's key.
      {"no por CKA_ID cuando algún modulus se conoce", {{4, {0x02}, otro}, {5, {0x01}, {}}}, std::nullopt},
      {"ni con el CKA_ID de la clave del modulus", {{5, {0x01}, otro}}, std::nullopt},
      {"el primero de igual CKA_ID", {{4, {0x01}, {}}, {5, {0x01}, {}}}, 4},
      {"CKA_ID de otro largo", {{4, {0x01, 0x00}, {}}}, std::nullopt},
      {"nada coincide", {{4, {0x02}, otro}}, std::nullopt},
      {"sin claves", {}, std::nullopt},
  };
  for (const Caso& c : casos) EXPECT_EQ(claveDe(cert, c.claves), c.esperado) << c.que;

  // An empty CKA_ID never matches, not even another empty one.
  certEnToken sinId = Hacer(EC(), -1, 100, false, {});
  EXPECT_EQ(claveDe(sinId, {{7, {}, {}}}), std::nullopt);
  // A non-RSA certificate only matches by CKA_ID.
  certEnToken ecConId = Hacer(EC(), -1, 100, false, {0x03});
  EXPECT_EQ(claveDe(ecConId, {{7, {}, mod}, {8, {0x03}, {}}}), std::optional<CK_OBJECT_HANDLE>(8));
}

TEST_F(Certs, EleccionDeCertificadoYClave) {
  certEnToken a = Hacer(R(0), -10, 100, false, {0x01}, 0xA1);
  certEnToken b = Hacer(R(1), -10, 200, false, {0x02}, 0xB2);
  certEnToken vencido = Hacer(R(2), -400, -5, false, {0x03}, 0xC3);
  certEnToken ec = Hacer(EC(), -10, 300, false, {0x04});
  claveEnToken ka{11, {0x01}, R(0).Modulo()}, kb{12, {}, R(1).Modulo()}, kSuelta{13, {0x77}, {}},
      kSuelta2{14, {0x78}, {}};

  {
    Notas notas;
    auto r = elegirCertYClave({ec}, {ka}, kAhora, notas);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error() == ErrSinCertificado);
    EXPECT_EQ(r.error().mensaje(), "no se encontró certificado en el token");
    auto r2 = elegirCertYClave({ec}, {}, kAhora, notas);
    EXPECT_TRUE(r2.error() == ErrSinCertificado) << "no certificate comes before no key";
    auto r3 = elegirCertYClave({a}, {}, kAhora, notas);
    EXPECT_TRUE(r3.error() == ErrSinClave);
    EXPECT_EQ(r3.error().mensaje(), "no se encontró clave privada en el token");
    EXPECT_TRUE(notas.empty());
  }
  {
    // One certificate with its key: no log line.
    Notas notas;
    auto r = elegirCertYClave({a, ec}, {ka}, kAhora, notas);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->cert.der, a.der);
    EXPECT_EQ(r->clave, 11u);
    EXPECT_TRUE(notas.empty());
  }
  {
    // Two certificates with keys: the better one, logged with the count.
    Notas notas;
    auto r = elegirCertYClave({a, b, ec}, {ka, kb}, kAhora, notas);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->cert.der, b.der);
    EXPECT_EQ(r->clave, 12u);
    EXPECT_EQ(notas, Notas{"el token tiene 2 certificados con clave: se usa el que vence el " +
                           FechaLocal(b.cert.NotAfter()) + " (serie b2)"});
  }
  {
    // The better certificate has no key: the one with a key signs.
    Notas notas;
    auto r = elegirCertYClave({b, a}, {ka}, kAhora, notas);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->cert.der, a.der);
  }
  {
    // One key that matches nothing: it signs with the best certificate.
    Notas notas;
    auto r = elegirCertYClave({a, b, ec}, {kSuelta}, kAhora, notas);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->cert.der, b.der);
    EXPECT_EQ(r->clave, 13u);
    EXPECT_EQ(notas, Notas{
                              "el token no informa a qué certificado corresponde su clave: se usa la única que hay"});
  }
  {
    // One key whose modulus the token tells and no certificate has: it would
    // sign what no certificate verifies.
    Notas notas;
    auto r = elegirCertYClave({a, b, ec}, {{13, {0x77}, R(3).Modulo()}}, kAhora, notas);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrSinClave));
    EXPECT_EQ(r.error().mensaje(), "la única clave privada del token no corresponde a ninguno de sus certificados");
  }
  {
    // Two certificates share a CKA_ID and only one has its key on the token:
    // the other is passed over, logged, whatever its rank.
    DatosCert dFirma, dAut;
    dFirma.desde = dAut.desde = kAhora - 10 * kDia;
    dFirma.hasta = kAhora + 300 * kDia;
    dAut.hasta = kAhora + 100 * kDia;
    dFirma.serie = 0xF1;
    dAut.serie = 0xA7;
    dAut.usoDeClave = "digitalSignature";
    const Bytes derFirma = HacerCertificado(R(0), dFirma), derAut = HacerCertificado(R(1), dAut);
    const certEnToken firma{{0x01}, derFirma, *Certificado::DesdeDER(derFirma)};
    const certEnToken aut{{0x01}, derAut, *Certificado::DesdeDER(derAut)};
    for (const auto& certs : {std::vector<certEnToken>{firma, aut}, std::vector<certEnToken>{aut, firma}}) {
      Notas notas;
      auto r = elegirCertYClave(certs, {{21, {0x01}, R(1).Modulo()}}, kAhora, notas);
      ASSERT_TRUE(r.has_value()) << r.error().mensaje();
      EXPECT_EQ(r->cert.der, derAut);
      EXPECT_EQ(r->clave, 21u);
      EXPECT_EQ(notas, Notas{"el certificado de serie f1 (vence el " +
                                                     FechaLocal(firma.cert.NotAfter()) +
                                                     ") comparte el CKA_ID de una clave que no es la suya: no se usa "
                                                     "para firmar"});
    }
  }
  {
    Notas notas;
    auto r = elegirCertYClave({a, b}, {kSuelta, kSuelta2}, kAhora, notas);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensaje(),
              "el token tiene 2 claves privadas y no informa a qué certificado corresponde cada una");
    EXPECT_FALSE(Is(r.error(), ErrSinClave));
  }
  {
    // An expired certificate signs, with a warning.
    Notas notas;
    auto r = elegirCertYClave({vencido}, {{15, {0x03}, {}}}, kAhora, notas);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(notas, Notas{
                              "ATENCIÓN: según el reloj de esta máquina el certificado NO está vigente (válido del " +
                              FechaLocal(vencido.cert.NotBefore()) + " al " + FechaLocal(vencido.cert.NotAfter()) +
                              ")"});
  }
}

// ---- Reading objects ----------------------------------------------------------------

TEST_F(Certs, LeerCertificadosYClaves) {
  certEnToken a = Hacer(R(0), -10, 100);
  ObjetosFalsos o;
  o.Agregar(CertObj({}, {0x09}));                       // empty value: skipped silently
  o.Agregar(CertObj({0x30, 0x00}, {0x08}));             // does not parse: one log line
  o.Agregar(Objeto{CKO_CERTIFICATE, {{CKA_ID, {0x07}}}});  // value unreadable: skipped
  CK_OBJECT_HANDLE hA = o.Agregar(CertObj(a.der, {0x01}));
  o.Agregar(Objeto{CKO_CERTIFICATE, {{CKA_VALUE, a.der}}});  // no readable CKA_ID: empty id
  CK_OBJECT_HANDLE k1 = o.Agregar(ClaveObj({0x01}, {0x00, 0x05}));
  CK_OBJECT_HANDLE k2 = o.Agregar(Objeto{CKO_PRIVATE_KEY, {}});

  Notas notas;
  auto certs = leerCertificados(o.s, notas);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0].der, a.der);
  EXPECT_EQ(certs[0].id, Bytes{0x01});
  EXPECT_TRUE(certs[1].id.empty());
  ASSERT_EQ(notas.size(), 1u);
  EXPECT_EQ(notas[0].rfind("el token tiene un certificado que no se puede leer: ", 0), 0u) << notas[0];
  // Only CKA_VALUE and CKA_ID, both in one call when the object has them.
  std::set<CK_ATTRIBUTE_TYPE> tipos;
  for (const auto& [h, t] : o.lecturas) tipos.insert(t);
  EXPECT_EQ(tipos, (std::set<CK_ATTRIBUTE_TYPE>{CKA_VALUE, CKA_ID}));
  EXPECT_EQ(std::count(o.leidos.begin(), o.leidos.end(), hA), 1);

  // Read again with what was read: nothing but the search.
  o.leidos.clear();
  auto otraVez = leerCertificados(o.s, notas, certs);
  ASSERT_EQ(otraVez.size(), 2u);
  EXPECT_EQ(otraVez[0].der, a.der);
  EXPECT_EQ(std::count(o.leidos.begin(), o.leidos.end(), hA), 0);

  auto claves = leerClaves(o.s, notas);
  ASSERT_EQ(claves.size(), 2u);
  EXPECT_EQ(claves[0].handle, k1);
  EXPECT_EQ(claves[0].id, Bytes{0x01});
  EXPECT_EQ(claves[0].modulus, (Bytes{0x00, 0x05}));
  EXPECT_EQ(claves[1].handle, k2);
  EXPECT_TRUE(claves[1].id.empty());
  EXPECT_TRUE(claves[1].modulus.empty());
}

// A value longer than its first buffer costs a length query and a second read;
// a length no value can have is refused before anything is allocated.
TEST(Atributo, LargosGrandesEImposibles) {
  ObjetosFalsos o;
  const Bytes grande(10000, 0x5A);
  CK_OBJECT_HANDLE h = o.Agregar(Objeto{CKO_DATA, {{CKA_VALUE, grande}, {CKA_ID, {0x01}}}});
  auto r = o.s.GetAttributeValue(h, {Atributo{CKA_VALUE, Bytes(4096)}, Atributo{CKA_ID, Bytes(64)}});
  ASSERT_TRUE(r.has_value()) << r.error().mensaje();
  EXPECT_EQ((*r)[0].valor, grande);
  EXPECT_EQ((*r)[1].valor, Bytes{0x01});
  EXPECT_EQ(o.leidos.size(), 3u);  // the first try, the lengths, the values

  o.objs[0].atributos[CKA_VALUE] = Bytes(kMaxAtributo + 1);
  Notas notas;
  EXPECT_TRUE(atributo(o.s, h, CKA_VALUE, notas).empty());
  ASSERT_EQ(notas.size(), 1u);
  EXPECT_EQ(notas[0], "el token tiene un objeto que no se puede leer: el driver informa un largo imposible para "
                           "el atributo 0x11: 131073 bytes");
}

TEST_F(Certs, LosObjetosDespuesDelLimiteNoCuentan) {
  // 64 expired certificates, then a valid one the search never reaches.
  certEnToken vencido = Hacer(R(0), -400, -5);
  certEnToken bueno = Hacer(R(1), -10, 100);
  ObjetosFalsos o;
  for (int i = 0; i < 64; ++i) o.Agregar(CertObj(vencido.der));
  o.Agregar(CertObj(bueno.der));
  Notas notas;
  auto certs = leerCertificados(o.s, notas);
  EXPECT_EQ(certs.size(), 64u);
  const certEnToken* e = elegirCertificado(certs, kAhora);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->der, vencido.der);
}

}  // namespace
}  // namespace sellomar::pkcs11
