// Driver faults, one PKCS#11 call at a time: every call the agent makes to the
// driver (as a good run records them) fails in turn with CKR_DEVICE_ERROR, in
// the single-document flow and in a batch of three. The driver is the
// fault-injecting module, found through the driver list like any driver; the
// token is a real SoftHSM token and the server the real local test server.
//
// For each row: the message the user is shown, what the server was told (a
// batch is either signed whole or cancelled whole, never a partial "SIGS:"),
// the token closed exactly once (C_Finalize once per C_Initialize), and no
// driver library left mapped in the process.
//
// Set SELLOMAR_TABLA_FALLAS=file to have each row appended to that file as a
// Markdown table row (the robustness report is written from it).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>
#include <mutex>
#include <condition_variable>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "apoyo/bitacora.h"
#include "apoyo/modulo_fallas/fallas.h"
#include "apoyo/token_prueba.h"
#include "apoyo_ui/puente_guionado.h"
#include "app/app.h"
#include "app/diario.h"
#include "app/flujos.h"
#include "app/proxy_corrida.h"
#include "comun/log.h"
#include "servidor/servidor.h"

namespace sellomar::app {
namespace {

using prueba::Servidor;

const std::string kPIN = prueba::kPINPrueba;
const std::string kFalla = "pkcs11: 0x30: CKR_DEVICE_ERROR";
// CKR_DEVICE_ERROR during login or signing is a token that went away.
const std::string kDesconectado = "el token se desconectó — conectalo de nuevo y volvé a intentar";

enum class Flujo { Uno, Tanda };

// Where the n-th call of a function falls in a good run.
enum class Etapa {
  Abrir,   // finding the token and describing it for the PIN dialog
  Login,   // C_Login and choosing the certificate and key that sign
  Firma,   // C_SignInit / C_Sign
  Cerrar,  // logging out, closing, finalizing
};

const char* NombreEtapa(Etapa e) {
  switch (e) {
    case Etapa::Abrir:
      return "abrir";
    case Etapa::Login:
      return "login";
    case Etapa::Firma:
      return "firma";
    case Etapa::Cerrar:
      return "cerrar";
  }
  return "?";
}

// What a row ends in.
enum class Fin {
  Firmado,       // every signature posted and verified
  Reintento,     // the first login attempt fails, the second signs everything
  SinToken,      // the token is not opened: the server hears nothing
  TrasLogin,     // the token took the PIN, then no certificate or key could be chosen
  FirmaFallida,  // the signing fails: CANCEL / the whole batch cancelled
  Desconectado,  // the login meets a token that went away: no retry, CANCEL / the whole batch
};

struct Esperado {
  Fin fin;
  // For SinToken: the message after "token no encontrado: ".
  std::string causa;
  // The call may also go without effect (the run signs at once).
  bool oFirmado = false;
};

// The expectation for every (function, stage) pair a good run holds. A pair
// missing here fails the row, so a call the agent starts making is noticed.
const std::map<std::pair<std::string, Etapa>, Esperado>& Tabla() {
  static const std::map<std::pair<std::string, Etapa>, Esperado> t = {
      {{"C_Initialize", Etapa::Abrir}, {Fin::SinToken, "no se encontró driver PKCS#11 compatible"}},
      {{"C_GetSlotList", Etapa::Abrir},
       {Fin::SinToken,
        "no hay tokens conectados: se probaron los controladores instalados "
        "(libsellomar_fallas.so) y "
        "ninguno detecta un token"}},
      {{"C_GetTokenInfo", Etapa::Abrir},
       {Fin::SinToken, "GetTokenInfo: " + kFalla + " (driver libsellomar_fallas.so)"}},
      {{"C_OpenSession", Etapa::Abrir},
       {Fin::SinToken, "OpenSession: " + kFalla + " (driver libsellomar_fallas.so)"}},
      // Reading the certificate the dialog names: the dialog goes without it
      // and the login reads the token again.
      {{"C_FindObjectsInit", Etapa::Abrir}, {Fin::Firmado, ""}},
      {{"C_FindObjects", Etapa::Abrir}, {Fin::Firmado, ""}},
      {{"C_GetAttributeValue", Etapa::Abrir}, {Fin::Firmado, ""}},
      // A search the driver failed to end stays open in it, so it refuses the
      // next operation on the session: the next search (the choice after
      // login finds nothing) or, after the last search, the first C_SignInit
      // (CKR_OPERATION_ACTIVE; see FinalSinOtraBusqueda).
      {{"C_FindObjectsFinal", Etapa::Abrir}, {Fin::TrasLogin, ""}},
      {{"C_FindObjectsFinal", Etapa::Login}, {Fin::TrasLogin, ""}},
      {{"C_Login", Etapa::Login}, {Fin::Desconectado, kDesconectado + ": " + kFalla}},
      // Choosing the certificate and key after C_Login: the run ends with the
      // choice's error (another PIN would not help), or, for the call that
      // only confirms a search is over and for an attribute the choice can do
      // without, it signs at once.
      {{"C_FindObjectsInit", Etapa::Login}, {Fin::TrasLogin, ""}},
      {{"C_FindObjects", Etapa::Login}, {Fin::TrasLogin, "", true}},
      {{"C_GetAttributeValue", Etapa::Login}, {Fin::TrasLogin, "", true}},
      {{"C_SignInit", Etapa::Firma}, {Fin::FirmaFallida, kDesconectado}},
      {{"C_Sign", Etapa::Firma}, {Fin::FirmaFallida, kDesconectado}},
      {{"C_Logout", Etapa::Cerrar}, {Fin::Firmado, ""}},
      {{"C_CloseSession", Etapa::Cerrar}, {Fin::Firmado, ""}},
      {{"C_Finalize", Etapa::Cerrar}, {Fin::Firmado, ""}},
  };
  return t;
}

// Every function the agent calls in a good run, in the order it first calls them.
const std::vector<std::string> kFunciones = {"C_Initialize",
                                             "C_GetSlotList",
                                             "C_GetTokenInfo",
                                             "C_OpenSession",
                                             "C_FindObjectsInit",
                                             "C_FindObjects",
                                             "C_FindObjectsFinal",
                                             "C_GetAttributeValue",
                                             "C_Login",
                                             "C_SignInit",
                                             "C_Sign",
                                             "C_Logout",
                                             "C_CloseSession",
                                             "C_Finalize"};

// Driver libraries still mapped in this process.
std::vector<std::string> BibliotecasCargadas() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> out;
  for (std::string l; std::getline(maps, l);) {
    for (const char* nombre : {"libsellomar_fallas.so", "libsofthsm2.so"}) {
      if (l.find(nombre) != std::string::npos) out.insert(nombre);
    }
  }
  return {out.begin(), out.end()};
}

std::string Reemplazar(std::string s, const std::string& de, const std::string& a) {
  for (size_t p = s.find(de); p != std::string::npos; p = s.find(de, p + a.size()))
    s.replace(p, de.size(), a);
  return s;
}

struct Parametro {
  std::string funcion;
  Flujo flujo;
};
void PrintTo(const Parametro& p, std::ostream* os) {
  *os << p.funcion << (p.flujo == Flujo::Uno ? ", un documento" : ", tanda");
}

std::string NombreParametro(const ::testing::TestParamInfo<Parametro>& i) {
  return i.param.funcion.substr(2) + (i.param.flujo == Flujo::Uno ? "_UnDocumento" : "_Tanda");
}

class FallasDelDriver : public ::testing::TestWithParam<Parametro> {
 protected:
  static void SetUpTestSuite() {
    token_ = new prueba::TokenPorDefecto(prueba::CrearTokenPorDefecto());
  }
  static void TearDownTestSuite() {
    delete token_;
    token_ = nullptr;
  }

  void SetUp() override {
    std::string motivo;
    servidor_ = prueba::ServidorHTTPS(0, motivo);
    ASSERT_NE(servidor_, nullptr) << motivo;
    bitacora_ = std::make_unique<prueba::Bitacora>();
    corrida_ = std::make_unique<Corrida>(AjustesDeCompilacion());
    corrida_->cliente.reloj.ahora = [this] { return ahora_; };
    corrida_->cliente.reloj.dormir = [this](std::chrono::nanoseconds d) { ahora_ += d; };
  }
  void TearDown() override {
    bitacora_.reset();
    if (servidor_) servidor_->Detener();
  }

  struct Corrida1 {
    Resultado<> r{};
    prueba::Llamadas llamadas{std::vector<std::string>{}};
    std::vector<std::string> puts;
    std::vector<std::string> ids;       // the documents' ids, as the digests carry them
    std::vector<std::string> sesiones;  // the documents' session ids (a batch)
    std::string sesion;                 // the link's session id
    int cerrados = 0;
    size_t dialogos = 0;
    bool firmasOk = false;
    int verificadas = 0;
  };

  // One run of the flow with the driver's switches in `entorno`.
  Corrida1 Correr(Flujo flujo, prueba::EntornoDeFallas& entorno) {
    servidor_->LimpiarDiario();
    bitacora_->Olvidar();
    prueba::ReiniciarGuion();
    prueba::GuionPIN({kPIN, kPIN, kPIN});
    // A slot list that fails reads as no token: no notice can ask for one here,
    // so the run ends at once (the wait has its own tests).
    prueba::GuionToken({prueba::FinToken::SinDialogo});
    entorno.Olvidar();
    Corrida1 c;
    if (flujo == Flujo::Uno) {
      const auto f = servidor_->CrearFirma("Resolución de prueba");
      c.ids = {f.fileid};
      c.sesion = f.sessionid;
      c.r = handleURI(*corrida_, AjustesDeCompilacion(), f.link);
    } else {
      const auto t = servidor_->CrearTanda({"uno", "dos", "tres"});
      for (const auto& d : t.docs) {
        c.ids.push_back(d.fileid);
        c.sesiones.push_back(d.sessionid);
      }
      c.sesion = t.sessionid;
      c.r = handleURI(*corrida_, AjustesDeCompilacion(), t.link);
    }
    c.llamadas = entorno.Leer();
    c.puts = prueba::MensajesAlStorage(*servidor_);
    // A token closed: its session closed and the module finalized.
    c.cerrados = std::min(c.llamadas.Cuantas("C_CloseSession"), c.llamadas.Cuantas("C_Finalize"));
    c.dialogos = prueba::DialogosPIN().size();
    const auto firmas = servidor_->Firmas(c.sesion);
    c.firmasOk = firmas.todasOk;
    c.verificadas = firmas.verificadas;
    return c;
  }

  // The calls of a good run of the flow, recorded once per flow.
  std::vector<std::string> Secuencia(Flujo flujo) {
    auto& s = secuencias_[flujo];
    if (s.empty()) {
      prueba::EntornoDeFallas entorno;
      auto c = Correr(flujo, entorno);
      EXPECT_TRUE(c.r.has_value()) << c.r.error().mensaje();
      s = c.llamadas.Nombres();
    }
    return s;
  }

  std::string TodoElLog() const {
    std::string s;
    for (const auto& l : bitacora_->Entradas())
      s += l + "\n";
    return s;
  }
  bool Logueado(const std::string& prefijo) const {
    for (const auto& l : bitacora_->Entradas()) {
      if (l.rfind(prefijo, 0) == 0) return true;
    }
    return false;
  }

  static prueba::TokenPorDefecto* token_;
  static std::map<Flujo, std::vector<std::string>> secuencias_;
  std::unique_ptr<Servidor> servidor_;
  std::unique_ptr<Corrida> corrida_;
  std::unique_ptr<prueba::Bitacora> bitacora_;
  std::chrono::steady_clock::time_point ahora_{};
};

prueba::TokenPorDefecto* FallasDelDriver::token_ = nullptr;
std::map<Flujo, std::vector<std::string>> FallasDelDriver::secuencias_;

Etapa EtapaDe(const std::vector<std::string>& secuencia, size_t posicion) {
  auto primera = [&](const std::string& f) {
    for (size_t i = 0; i < secuencia.size(); ++i) {
      if (secuencia[i] == f) return i;
    }
    return secuencia.size();
  };
  const std::string& f = secuencia[posicion];
  if (posicion < primera("C_Login")) return Etapa::Abrir;
  if (posicion < primera("C_SignInit")) return Etapa::Login;
  if (f == "C_SignInit" || f == "C_Sign") return Etapa::Firma;
  return Etapa::Cerrar;
}

// True when no search starts after this one ends.
bool FinalSinOtraBusqueda(const std::vector<std::string>& secuencia, size_t posicion) {
  for (size_t i = posicion + 1; i < secuencia.size(); ++i) {
    if (secuencia[i] == "C_FindObjectsInit") return false;
  }
  return true;
}

// Appends one line to the report table, when asked for.
void Anotar(const std::string& fila) {
  const char* archivo = getenv("SELLOMAR_TABLA_FALLAS");
  if (archivo == nullptr || *archivo == '\0') return;
  std::ofstream(archivo, std::ios::app) << fila << "\n";
}

// The table covers exactly the calls a good run makes: a call the agent starts
// making (or stops making) shows here.
TEST_F(FallasDelDriver, LaTablaNombraCadaLlamadaDeUnaCorridaBuena) {
  for (Flujo f : {Flujo::Uno, Flujo::Tanda}) {
    const auto secuencia = Secuencia(f);
    const std::set<std::string> vistas(secuencia.begin(), secuencia.end());
    EXPECT_EQ(vistas, std::set<std::string>(kFunciones.begin(), kFunciones.end()));
    EXPECT_EQ(secuencia.front(), "C_Initialize");
    EXPECT_EQ(secuencia.back(), "C_Finalize");
  }
}

TEST_P(FallasDelDriver, CadaLlamadaFallaASuTurno) {
  const auto& [funcion, flujo] = GetParam();
  const auto secuencia = Secuencia(flujo);
  ASSERT_FALSE(secuencia.empty());
  EXPECT_TRUE(BibliotecasCargadas().empty()) << "a good run leaves no driver loaded";

  std::vector<size_t> posiciones;
  for (size_t i = 0; i < secuencia.size(); ++i) {
    if (secuencia[i] == funcion) posiciones.push_back(i);
  }
  ASSERT_FALSE(posiciones.empty()) << funcion << " is not called in a good run";

  int k = 0;
  for (size_t posicion : posiciones) {
    ++k;
    const Etapa etapa = EtapaDe(secuencia, posicion);
    const std::string fila = funcion + " #" + std::to_string(k) + " (" + NombreEtapa(etapa) + ")";
    SCOPED_TRACE(fila);
    const auto it = Tabla().find({funcion, etapa});
    ASSERT_NE(it, Tabla().end()) << "no expectation for this call";
    Esperado esperado = it->second;
    // After the first, C_GetTokenInfo is the PIN loop reading the PIN's state
    // (keypad, lengths, tries left): without it the loop asks as usual.
    if (funcion == "C_GetTokenInfo" && k > 1) esperado = {Fin::Firmado, ""};
    if (funcion == "C_FindObjectsFinal" && FinalSinOtraBusqueda(secuencia, posicion)) {
      esperado = {Fin::FirmaFallida, "SignInit: pkcs11: 0x90: CKR_OPERATION_ACTIVE"};
    }

    prueba::EntornoDeFallas entorno(
        {{"SELLOMAR_FALLA", funcion + ":" + std::to_string(k) + ":0x30"}});
    const auto c = Correr(flujo, entorno);
    const auto& ll = c.llamadas;
    const bool tanda = flujo == Flujo::Tanda;
    std::string desenlace;

    // The fault was met: the k-th call was made.
    EXPECT_GE(ll.Cuantas(funcion), k) << "the faulty call was never made";
    // Closed exactly once, library gone.
    EXPECT_EQ(ll.Cuantas("C_Initialize"), 1);
    EXPECT_EQ(ll.Cuantas("C_Finalize"), funcion == "C_Initialize" ? 0 : 1);
    EXPECT_EQ(c.cerrados, esperado.fin == Fin::SinToken ? 0 : 1)
        << "Token.Close runs once when opened";
    EXPECT_EQ(BibliotecasCargadas(), std::vector<std::string>{}) << "driver left loaded";
    if (ll.Cuantas("C_OpenSession") > 0 && esperado.fin != Fin::SinToken) {
      EXPECT_EQ(ll.Cuantas("C_CloseSession"), ll.Cuantas("C_OpenSession"));
    }

    // Never a partial batch: "SIGS:" only with no cancellation, a
    // cancellation always whole.
    int sigs = 0, cancels = 0;
    for (const auto& p : c.puts) {
      sigs += p.ends_with(":SIGS:");
      cancels += p.ends_with(":CANCEL");
    }
    EXPECT_FALSE(sigs > 0 && cancels > 0) << "signatures and cancellations in one run";

    const std::string& s = c.sesion;
    const bool sinEfecto = esperado.oFirmado && c.r.has_value();
    switch (sinEfecto ? Fin::Firmado : esperado.fin) {
      case Fin::Firmado:
      case Fin::Reintento: {
        ASSERT_TRUE(c.r.has_value()) << c.r.error().mensaje() << "\n" << TodoElLog();
        EXPECT_EQ(c.puts, (std::vector<std::string>{s + ":CERT:", s + ":SIGS:"}));
        EXPECT_TRUE(c.firmasOk);
        EXPECT_EQ(c.verificadas, tanda ? 3 : 1);
        if (esperado.fin == Fin::Reintento) {
          // The C_Login fault costs one attempt; the second signs.
          EXPECT_EQ(c.dialogos, 2u);
          EXPECT_TRUE(Logueado("Login intento 1: " + esperado.causa)) << TodoElLog();
          EXPECT_FALSE(Logueado("Login intento 2: "));
          desenlace = "firma al segundo intento (Login intento 1: " + esperado.causa + ")";
        } else {
          EXPECT_EQ(c.dialogos, 1u);
          desenlace = esperado.fin == Fin::Firmado ? "firma; la falla no cambia nada"
                                                   : "firma al primer intento";
        }
        desenlace += tanda ? "; CERT, SIGS de 3" : "; CERT, SIGS";
        break;
      }
      case Fin::SinToken: {
        ASSERT_FALSE(c.r.has_value());
        EXPECT_EQ(c.r.error().mensaje(), "token no encontrado: " + esperado.causa);
        EXPECT_EQ(c.puts, std::vector<std::string>{}) << "the server is told nothing";
        EXPECT_EQ(c.dialogos, 0u) << "no PIN asked";
        desenlace = "\"" + c.r.error().mensaje() + "\"; nada al servidor";
        break;
      }
      case Fin::TrasLogin: {
        ASSERT_FALSE(c.r.has_value());
        EXPECT_TRUE(Is(c.r.error(), pkcs11::ErrTrasLogin)) << c.r.error().mensaje();
        const std::string& m = c.r.error().mensaje();
        EXPECT_TRUE(m == pkcs11::ErrSinCertificado.mensaje() || m == pkcs11::ErrSinClave.mensaje())
            << m;
        EXPECT_TRUE(Logueado("Login intento 1: " + m)) << TodoElLog();
        EXPECT_EQ(c.dialogos, 1u) << "another PIN would not help";
        if (!tanda) {
          EXPECT_EQ(c.puts, std::vector<std::string>{s + ":CANCEL"});
        } else {
          std::vector<std::string> puts;
          for (const auto& d : c.sesiones)
            puts.push_back(d + ":CANCEL");
          puts.push_back(s + ":BATCH_FAILED");
          EXPECT_EQ(c.puts, puts);
        }
        desenlace = "\"" + m + "\" tras un PIN aceptado" +
                    (tanda ? "; CANCEL ×3, BATCH_FAILED" : "; CANCEL");
        break;
      }
      case Fin::Desconectado: {
        ASSERT_FALSE(c.r.has_value());
        EXPECT_EQ(c.r.error().mensaje(), kDesconectado);
        EXPECT_TRUE(Is(c.r.error(), pkcs11::ErrTokenDesconectado));
        EXPECT_TRUE(Logueado("Login intento 1: " + esperado.causa)) << TodoElLog();
        EXPECT_EQ(c.dialogos, 1u) << "no retry dialog";
        if (!tanda) {
          EXPECT_EQ(c.puts, std::vector<std::string>{s + ":CANCEL"});
        } else {
          std::vector<std::string> puts;
          for (const auto& d : c.sesiones)
            puts.push_back(d + ":CANCEL");
          puts.push_back(s + ":BATCH_FAILED");
          EXPECT_EQ(c.puts, puts);
        }
        desenlace = "\"" + c.r.error().mensaje() + "\" sin otro intento" +
                    (tanda ? "; CANCEL ×3, BATCH_FAILED" : "; CANCEL");
        break;
      }
      case Fin::FirmaFallida: {
        ASSERT_FALSE(c.r.has_value());
        // Which document: C_SignInit once per digest, C_Sign twice; a search
        // left open stops the first.
        const size_t doc = funcion == "C_Sign"       ? static_cast<size_t>((k + 1) / 2)
                           : funcion == "C_SignInit" ? static_cast<size_t>(k)
                                                     : 1;
        ASSERT_LE(doc, c.ids.size());
        // A token gone is told as such, for whichever document.
        const std::string causa =
            esperado.causa == kDesconectado
                ? kDesconectado
                : "el token no pudo firmar el documento " + c.ids[doc - 1] + ": " + esperado.causa;
        if (!tanda) {
          EXPECT_EQ(c.r.error().mensaje(), causa);
          EXPECT_EQ(c.puts, (std::vector<std::string>{s + ":CERT:", s + ":CANCEL"}));
        } else {
          EXPECT_EQ(
              c.r.error().mensaje(),
              "falló la firma de la tanda (" + causa +
                  ").\n\nNinguno de los 3 quedó firmado y los números vuelven al circuito. Podés "
                  "volver a intentarlo.");
          std::vector<std::string> puts = {s + ":CERT:"};
          for (const auto& d : c.sesiones)
            puts.push_back(d + ":CANCEL");
          puts.push_back(s + ":BATCH_FAILED");
          EXPECT_EQ(c.puts, puts);
          EXPECT_TRUE(Logueado("tanda: cancelando las 3 sesiones (falló la firma)")) << TodoElLog();
        }
        desenlace = "\"" +
                    Reemplazar(Reemplazar(c.r.error().mensaje(), c.ids[doc - 1],
                                          "<doc " + std::to_string(doc) + ">"),
                               "\n", " ") +
                    "\"" + (tanda ? "; CERT, CANCEL ×3, BATCH_FAILED" : "; CERT, CANCEL");
        break;
      }
    }
    Anotar("| " + std::string(tanda ? "tanda de 3" : "un documento") + " | `" + funcion + "` #" +
           std::to_string(k) + " | " + NombreEtapa(etapa) + " | " + desenlace + " | " +
           std::to_string(ll.Cuantas("C_Finalize")) + " | " + std::to_string(c.cerrados) + " | " +
           (BibliotecasCargadas().empty() ? "sí" : "NO") + " |");
  }
}

std::vector<Parametro> Parametros() {
  std::vector<Parametro> out;
  for (Flujo f : {Flujo::Uno, Flujo::Tanda}) {
    for (const auto& funcion : kFunciones)
      out.push_back({funcion, f});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Tabla, FallasDelDriver, ::testing::ValuesIn(Parametros()),
                         NombreParametro);

// The desktop's proxy settings are read with a limit, as a driver is called:
// a reader that does not answer (a script that never ends) is left, the
// connection goes direct, and later questions do not wait for it again.
TEST(LectorConPlazo, UnLectorQueNoRespondeSeDejaYNoSeLoEsperaDeNuevo) {
  struct Retenido {
    std::mutex mu;
    std::condition_variable cv;
    bool soltar = false;
    int preguntas = 0;
  };
  auto r = std::make_shared<Retenido>();
  const storage::LectorDeProxies colgado = [r](const std::string&) {
    std::unique_lock l(r->mu);
    ++r->preguntas;
    r->cv.wait(l, [&] { return r->soltar; });
    return storage::ProxiesDelSistema{{"http://tarde:1"}, storage::OrigenDelProxy::Escritorio, ""};
  };
  const auto soltar = [r] {
    const std::lock_guard l(r->mu);
    r->soltar = true;
    r->cv.notify_all();
  };
  const AlSalir alSalir(soltar);
  const auto preguntas = [r] {
    const std::lock_guard l(r->mu);
    return r->preguntas;
  };

  // An answer in time is the reader's own.
  const auto pronto = LectorConPlazo(
      [](const std::string&) {
        return storage::ProxiesDelSistema{{"http://p:3128"}, storage::OrigenDelProxy::Script, ""};
      },
      std::chrono::hours(1), {});
  EXPECT_EQ(pronto("https://a.example/").proxies, std::vector<std::string>{"http://p:3128"});

  // Past the limit: direct, and said why; the next server is not asked.
  const auto conLimite = LectorConPlazo(colgado, std::chrono::milliseconds(50), {});
  for (const char* url : {"https://a.example/", "https://b.example/"}) {
    const auto e = storage::ElegirProxy(url, {}, conLimite);
    EXPECT_EQ(e, (storage::EleccionDeProxy{"", storage::OrigenDelProxy::Ninguno,
                                           "la configuración del proxy del escritorio no respondió en 0.05 s"}))
        << url;
  }
  EXPECT_EQ(preguntas(), 1);

  // The run being stopped ends the wait at once, however long the limit.
  std::atomic<bool> senal{false};
  const auto conSenal = LectorConPlazo(colgado, std::chrono::hours(1), [&senal] { return senal.load(); });
  std::thread cortar([&] {
    while (preguntas() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    senal = true;
  });
  const auto e = conSenal("https://c.example/");
  cortar.join();
  EXPECT_TRUE(e.proxies.empty());
  EXPECT_EQ(e.nota, "se dejó de esperar la configuración del proxy del escritorio");
}

}  // namespace
}  // namespace sellomar::app
