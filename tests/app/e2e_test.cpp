// The real binary, started with a link inside a pseudo-terminal, answering the
// "PIN del token: " prompt as a person would, against a real SoftHSM token and
// the local test server over HTTPS. The server's journal is the truth of what
// the agent sent; the server checks every signature against the certificate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/proceso.h"
#include "app/token_de_demo.h"
#include "app/diario.h"
#include "servidor/servidor.h"

namespace sellomar::prueba {
namespace {

const std::string kBinario = SELLOMAR_BIN_PRUEBA;
// The same program with the fault-injecting driver as its only driver.
const std::string kBinarioFallas = SELLOMAR_BIN_PRUEBA_FALLAS;
const std::string kEnTerminal = SELLOMAR_EN_TERMINAL;
const std::string kPIN = "123456";

class PuntaAPunta : public ConTokenDeDemo {
 protected:
  void SetUp() override {
    std::string motivo;
    servidor_ = prueba::ServidorHTTPS(1, motivo);
    ASSERT_NE(servidor_, nullptr) << motivo;
  }

  // Runs the agent on `link`, answering each PIN prompt with the next answer.
  // `conf` chooses another token store (empty: the suite's).
  SalidaProceso Firmar(const std::string& link, const std::vector<std::string>& respuestas,
                       const std::string& conf = "") {
    std::vector<std::string> args = {kEnTerminal, "--limite", "300"};
    for (const auto& r : respuestas) {
      args.insert(args.end(), {"--responder", "PIN del token: ", r});
    }
    args.insert(args.end(), {"--", kBinario, link});
    return Ejecutar(args, {{"HOME", home_.ruta()},
                           {"TMPDIR", home_.ruta()},
                           {"XDG_STATE_HOME", ""},
                           {"SELLOMAR_TERMINAL", "1"},
                           {"SOFTHSM2_CONF",
                            conf.empty() ? ConfDelToken() : conf}});
  }

  // Runs the agent on `link` with en_terminal's extra arguments.
  SalidaProceso Correr(const std::string& link, std::vector<std::string> opciones) {
    std::vector<std::string> args = {kEnTerminal, "--limite", "300"};
    args.insert(args.end(), opciones.begin(), opciones.end());
    args.insert(args.end(), {"--", kBinario, link});
    return Ejecutar(args, {{"HOME", home_.ruta()},
                           {"TMPDIR", home_.ruta()},
                           {"XDG_STATE_HOME", ""},
                           {"SELLOMAR_TERMINAL", "1"},
                           {"SOFTHSM2_CONF", ConfDelToken()}});
  }

  std::string RutaDelLog() const { return home_.ruta() + kLogBajoHome; }

  std::string Log() { return LeerArchivo(RutaDelLog()); }

  std::vector<std::string> Puts() const { return prueba::MensajesAlStorage(*servidor_); }

  // The test certificate's CUIL happens to contain the PIN's digits.
  static std::string SinCUIL(std::string s) {
    const std::string cuil = "CUIL 20123456789";
    for (size_t p = s.find(cuil); p != std::string::npos; p = s.find(cuil, p)) s.erase(p, cuil.size());
    return s;
  }

  void SinRastrosDelPIN(const SalidaProceso& s) {
    EXPECT_EQ(SinCUIL(Log()).find(kPIN), std::string::npos) << "PIN in the log";
    EXPECT_EQ(SinCUIL(s.out).find(kPIN), std::string::npos) << "PIN on the terminal";
    for (const auto& p : servidor_->Diario()) {
      EXPECT_EQ(p.cuerpo.find(kPIN), std::string::npos) << "PIN sent to the server";
    }
  }

  CarpetaTemporal home_;
  std::unique_ptr<Servidor> servidor_;
};

TEST_F(PuntaAPunta, UnDocumentoFirmado) {
  const auto f = servidor_->CrearFirma("Resolución 1/2026");
  const auto s = Firmar(f.link, {kPIN});
  EXPECT_EQ(s.estado, 0) << s.out;
  EXPECT_EQ(Puts(), (std::vector<std::string>{f.sessionid + ":CERT:", f.sessionid + ":SIGS:"}));
  const auto firmas = servidor_->Firmas(f.sessionid);
  EXPECT_TRUE(firmas.todasOk);
  EXPECT_EQ(firmas.verificadas, 1);
  const std::string log = Log();
  EXPECT_NE(log.find("ShowPINDialog: PIN recibido (len=6)"), std::string::npos) << log;
  EXPECT_NE(log.find("Firma enviada al backend. Cerrando."), std::string::npos) << log;
  EXPECT_EQ(s.out.find("Error al firmar"), std::string::npos) << s.out;
  // Every request carried the version headers.
  for (const auto& p : servidor_->Diario()) {
    EXPECT_EQ(p.Header("X-Sellomar-Version"), "1.8.0");
    EXPECT_EQ(p.Header("User-Agent"), "Sellomar/1.8.0");
  }
  SinRastrosDelPIN(s);
}

TEST_F(PuntaAPunta, TandaDeTresConUnPINEquivocadoPrimero) {
  const auto t = servidor_->CrearTanda({"doc uno", "doc dos", "doc tres"});
  const auto s = Firmar(t.link, {"000000", kPIN});
  EXPECT_EQ(s.estado, 0) << s.out;
  EXPECT_NE(s.out.find("PIN INCORRECTO. Intentá de nuevo."), std::string::npos) << s.out;
  EXPECT_EQ(Puts(), (std::vector<std::string>{t.sessionid + ":CERT:", t.sessionid + ":SIGS:"}));
  const auto firmas = servidor_->Firmas(t.sessionid);
  EXPECT_TRUE(firmas.todasOk);
  EXPECT_EQ(firmas.verificadas, 3);
  const std::string log = Log();
  EXPECT_NE(log.find("Login intento 1: PIN incorrecto"), std::string::npos) << log;
  EXPECT_NE(log.find("Firmando 3 de 3…"), std::string::npos) << log;
  EXPECT_NE(log.find("tanda: 3 documentos firmados y enviados"), std::string::npos) << log;
  SinRastrosDelPIN(s);
}

TEST_F(PuntaAPunta, CancelarEnElPINCancelaCadaDocumentoYLaTanda) {
  const auto t = servidor_->CrearTanda({"a", "b", "c"});
  const auto s = Firmar(t.link, {"^D"});
  EXPECT_EQ(s.estado, 0) << s.out;
  std::vector<std::string> esperado;
  for (const auto& d : t.docs) esperado.push_back(d.sessionid + ":CANCEL");
  esperado.push_back(t.sessionid + ":BATCH_CANCEL");
  EXPECT_EQ(Puts(), esperado);
  EXPECT_NE(s.out.find("Error al firmar"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("el usuario canceló la firma"), std::string::npos) << s.out;
  EXPECT_NE(Log().find("ERROR: el usuario canceló la firma"), std::string::npos);
}

TEST_F(PuntaAPunta, UnDigestDeMasNoSeFirmaNada) {
  const auto t = servidor_->CrearTanda({"a", "b", "c"});
  servidor_->AlterarDigests(t.manifest, Alteracion::UnoDeMas);
  const auto s = Firmar(t.link, {kPIN});
  EXPECT_EQ(s.estado, 0) << s.out;
  std::vector<std::string> esperado = {t.sessionid + ":CERT:"};
  for (const auto& d : t.docs) esperado.push_back(d.sessionid + ":CANCEL");
  esperado.push_back(t.sessionid + ":BATCH_FAILED");
  EXPECT_EQ(Puts(), esperado);
  EXPECT_NE(s.out.find("el manifiesto pedía firmar 3 documentos y el servidor mandó 4 digests — no "
                       "se firma una tanda incompleta"),
            std::string::npos)
      << s.out;
  EXPECT_NE(Log().find("tanda: cancelando las 3 sesiones (faltan digests)"), std::string::npos);
  SinRastrosDelPIN(s);
}

TEST_F(PuntaAPunta, TandaDeCincuentaEnUnSoloMensaje) {
  std::vector<std::string> docs;
  for (int i = 1; i <= 50; ++i) docs.push_back("Documento " + std::to_string(i));
  const auto t = servidor_->CrearTanda(docs);
  const auto s = Firmar(t.link, {kPIN});
  EXPECT_EQ(s.estado, 0) << s.out;
  EXPECT_EQ(Puts(), (std::vector<std::string>{t.sessionid + ":CERT:", t.sessionid + ":SIGS:"})) << Log();
  const auto firmas = servidor_->Firmas(t.sessionid);
  EXPECT_TRUE(firmas.todasOk);
  EXPECT_EQ(firmas.verificadas, 50);
  EXPECT_EQ(firmas.ids.size(), 50u);
  EXPECT_NE(s.out.find("Vas a firmar 50 documentos"), std::string::npos) << s.out;
  EXPECT_NE(Log().find("50 documento(s) firmado(s) por el token"), std::string::npos);
}

TEST_F(PuntaAPunta, TandaDeCincuentaConUnaClaveQuePideElPINEnCadaFirma) {
  CarpetaTemporal tok;
  ASSERT_TRUE(ProvisionarToken(tok.ruta(), "--pin-en-cada-firma"));
  std::vector<std::string> docs;
  for (int i = 1; i <= 50; ++i) docs.push_back("Expediente " + std::to_string(i));
  const auto t = servidor_->CrearTanda(docs);
  const auto s = Firmar(t.link, {kPIN}, tok.ruta() + "/softhsm2.conf");
  EXPECT_EQ(s.estado, 0) << s.out;
  EXPECT_EQ(Puts(), (std::vector<std::string>{t.sessionid + ":CERT:", t.sessionid + ":SIGS:"}))
      << Log();
  const auto firmas = servidor_->Firmas(t.sessionid);
  EXPECT_TRUE(firmas.todasOk);
  EXPECT_EQ(firmas.verificadas, 50);
  // One PIN typed for the whole batch.
  size_t pedidos = 0;
  for (size_t p = s.out.find("PIN del token: "); p != std::string::npos;
       p = s.out.find("PIN del token: ", p + 1)) {
    ++pedidos;
  }
  EXPECT_EQ(pedidos, 1u) << s.out;
  const std::string log = Log();
  EXPECT_NE(log.find("la clave del token pide el PIN en cada firma"), std::string::npos) << log;
  EXPECT_NE(log.find("tanda: 50 documentos firmados y enviados"), std::string::npos) << log;
  SinRastrosDelPIN(s);
}

// One TLS handshake per endpoint host and run: every exchange of a batch (the
// manifest, the certificate, the PENDING poll, the digests, the signatures)
// goes over the one connection made to each host, as the server counts them.
TEST_F(PuntaAPunta, UnaConexionTLSPorHostDeEndpoint) {
  const std::string puerto = std::to_string(servidor_->Puerto());
  struct Caso {
    const char* nombre;
    std::string hostRetriever, hostStorage;
    std::map<std::string, int> esperadas;
  };
  const Caso casos[] = {
      {"los dos endpoints en un host", "localhost", "localhost", {{"localhost:" + puerto, 1}}},
      {"cada endpoint en su host",
       "localhost",
       "127.0.0.1",
       {{"localhost:" + puerto, 1}, {"127.0.0.1:" + puerto, 1}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    servidor_->LimpiarDiario();
    const auto t = servidor_->CrearTanda({"Acta 1", "Acta 2", "Acta 3", "Acta 4", "Acta 5"});
    const std::string link = Servidor::LinkTanda(
        t.manifest, t.sessionid, "https://" + c.hostRetriever + ":" + puerto + "/rt",
        "https://" + c.hostStorage + ":" + puerto + "/st");
    const auto s = Firmar(link, {kPIN});
    ASSERT_EQ(s.estado, 0) << s.out << Log();
    EXPECT_EQ(servidor_->Firmas(t.sessionid).verificadas, 5) << Log();
    // Several requests went to each host, and over one connection.
    EXPECT_GE(servidor_->Diario().size(), 5u);
    EXPECT_EQ(servidor_->ConexionesPorHost(), c.esperadas) << Log();
  }
}

// SIGINT, SIGTERM and SIGHUP before the signatures go out end the run as a
// cancel at the PIN prompt does: one log line, the server told, the cancel's
// notice, the usual exit status.
TEST_F(PuntaAPunta, UnaSenalCancelaComoElPIN) {
  struct Caso {
    const char* nombre;
    bool tanda;
    bool enLaEspera;      // false: at the PIN prompt
    std::string senal;    // as en_terminal takes it; "^C" types the interrupt key
    std::string nombreSenal;
  };
  const std::vector<Caso> casos = {
      {"Ctrl-C en el PIN, un documento", false, false, "^C", "SIGINT"},
      {"SIGTERM en el PIN, un documento", false, false, "TERM", "SIGTERM"},
      {"SIGHUP en el PIN, tanda", true, false, "HUP", "SIGHUP"},
      {"Ctrl-C en el PIN, tanda", true, false, "^C", "SIGINT"},
      {"SIGINT en la espera, un documento", false, true, "INT", "SIGINT"},
      {"SIGTERM en la espera, tanda", true, true, "TERM", "SIGTERM"},
      {"SIGHUP en la espera, un documento", false, true, "HUP", "SIGHUP"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    servidor_->LimpiarDiario();
    std::remove(RutaDelLog().c_str());
    std::string link, sesion, idEspera;
    std::vector<std::string> cancelados;
    if (c.tanda) {
      const auto t = servidor_->CrearTanda({"a", "b", "c"});
      link = t.link;
      sesion = t.sessionid;
      idEspera = t.manifest;
      for (const auto& d : t.docs) cancelados.push_back(d.sessionid + ":CANCEL");
      cancelados.push_back(t.sessionid + ":BATCH_CANCEL");
    } else {
      const auto f = servidor_->CrearFirma("doc");
      link = f.link;
      sesion = f.sessionid;
      idEspera = f.fileid;
      cancelados.push_back(f.sessionid + ":CANCEL");
    }
    std::vector<std::string> opciones;
    std::vector<std::string> esperado;
    if (c.enLaEspera) {
      servidor_->SiemprePendiente(idEspera);
      const std::string espera = c.tanda ? "tanda: esperando a que el servidor prepare los documentos..."
                                         : "Esperando a que el servidor prepare el documento...";
      opciones = {"--responder", "PIN del token: ", kPIN, "--senal-archivo", RutaDelLog(), espera, c.senal};
      esperado.push_back(sesion + ":CERT:");
    } else if (c.senal == "^C") {
      opciones = {"--responder", "PIN del token: ", "^C"};
    } else {
      opciones = {"--senal", "PIN del token: ", c.senal};
    }
    esperado.insert(esperado.end(), cancelados.begin(), cancelados.end());

    const auto s = Correr(link, opciones);

    EXPECT_EQ(s.estado, 0) << s.out;
    EXPECT_EQ(Puts(), esperado);
    const std::string log = Log();
    EXPECT_NE(log.find("señal recibida: " + c.nombreSenal + " — cancelando"), std::string::npos) << log;
    EXPECT_NE(log.find("ERROR: el usuario canceló la firma"), std::string::npos) << log;
    if (c.tanda) {
      EXPECT_NE(log.find("tanda: cancelando las 3 sesiones (señal recibida)"), std::string::npos) << log;
    }
    EXPECT_NE(s.out.find("Error al firmar"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("el usuario canceló la firma"), std::string::npos) << s.out;
    EXPECT_EQ(log.find("Login OK") != std::string::npos, c.enLaEspera) << log;
  }
}

// A signal while the token works: between two signatures the batch stops
// and is cancelled (nothing signed is sent); in a driver call that does not
// return (a signature, a PIN-pad login) the run waits out a short grace, then
// tells the server as a cancel would and ends without the driver. SIGQUIT is
// one of the signals that cancel.
TEST_F(PuntaAPunta, UnaSenalMientrasTrabajaElToken) {
  struct Caso {
    const char* nombre;
    std::map<std::string, std::string> driver;  // the fault driver's switches
    std::string linea;                           // the log line the signal follows
    std::string senal;                           // as en_terminal takes it
    std::string nombreSenal;
    bool abandonado;  // the driver call never returned: ended by the watchdog
    bool conPIN = true;
  };
  const std::vector<Caso> casos = {
      {"entre dos firmas", {{"SELLOMAR_DEMORA", "C_Sign:400"}}, "Firmando 2 de 5…", "TERM", "SIGTERM", false},
      {"SIGQUIT entre dos firmas", {{"SELLOMAR_DEMORA", "C_Sign:400"}}, "Firmando 2 de 5…", "3", "SIGQUIT",
       false},
      {"una firma que no vuelve", {{"SELLOMAR_DEMORA", "C_Sign:60000"}}, "Firmando 1 de 5…", "HUP", "SIGHUP",
       true},
      {"un lector con teclado que no vuelve",
       {{"SELLOMAR_FALLAS_FLAGS", "0x100"}, {"SELLOMAR_PIN_TECLADO", kPIN}, {"SELLOMAR_DEMORA", "C_Login:60000"}},
       "EsperarLectora: el PIN se escribe en el lector",
       "TERM",
       "SIGTERM",
       true,
       false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    servidor_->LimpiarDiario();
    std::remove(RutaDelLog().c_str());
    const auto t = servidor_->CrearTanda({"a", "b", "c", "d", "e"});
    std::vector<std::string> args = {kEnTerminal, "--limite", "300"};
    if (c.conPIN) args.insert(args.end(), {"--responder", "PIN del token: ", kPIN});
    args.insert(args.end(), {"--senal-archivo", RutaDelLog(), c.linea, c.senal, "--", kBinarioFallas, t.link});
    std::map<std::string, std::string> entorno = {{"HOME", home_.ruta()},
                                                  {"TMPDIR", home_.ruta()},
                                                  {"XDG_STATE_HOME", ""},
                                                  {"SELLOMAR_TERMINAL", "1"},
                                                  {"SOFTHSM2_CONF", ConfDelToken()}};
    for (const auto& [k, v] : c.driver) entorno[k] = v;
    const auto s = Ejecutar(args, entorno, 360);

    EXPECT_EQ(s.estado, 0) << s.out;
    std::vector<std::string> esperado;
    if (c.conPIN) esperado.push_back(t.sessionid + ":CERT:");
    for (const auto& d : t.docs) esperado.push_back(d.sessionid + ":CANCEL");
    esperado.push_back(t.sessionid + ":BATCH_CANCEL");
    const std::string log = Log();
    EXPECT_EQ(Puts(), esperado) << log;
    EXPECT_EQ(log.find("Firmando 4 de 5…"), std::string::npos) << log;
    if (c.abandonado) {
      EXPECT_NE(log.find("cancelación pendiente y el token no responde"), std::string::npos) << log;
      EXPECT_NE(log.find("tanda: cancelando las 5 sesiones (señal recibida)"), std::string::npos) << log;
      EXPECT_NE(log.find("terminado sin esperar al driver"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("señal recibida: " + c.nombreSenal + " — cancelando"), std::string::npos) << log;
      EXPECT_NE(log.find("tanda: cancelando las 5 sesiones (señal recibida)"), std::string::npos) << log;
      EXPECT_NE(log.find("ERROR: el usuario canceló la firma"), std::string::npos) << log;
    }
  }
}

// No token at the start: the terminal asks for one; a signal during that wait
// ends the run as "token no encontrado", with nothing sent to the server.
TEST_F(PuntaAPunta, UnaSenalEnLaEsperaDelToken) {
  const auto t = servidor_->CrearTanda({"a", "b"});
  std::remove(RutaDelLog().c_str());
  const auto s = Ejecutar({kEnTerminal, "--limite", "300", "--senal", "Conectá el token", "TERM", "--",
                           kBinarioFallas, t.link},
                          {{"HOME", home_.ruta()},
                           {"TMPDIR", home_.ruta()},
                           {"XDG_STATE_HOME", ""},
                           {"SELLOMAR_TERMINAL", "1"},
                           {"SELLOMAR_SIN_TOKENS", "1"},
                           {"SOFTHSM2_CONF", ConfDelToken()}},
                          360);
  EXPECT_EQ(s.estado, 0) << s.out;
  EXPECT_EQ(Puts(), std::vector<std::string>{});
  const std::string log = Log();
  EXPECT_NE(log.find("Esperando que se conecte un token (hasta 2m0s)"), std::string::npos) << log;
  EXPECT_NE(log.find("Espera del token terminada: señal recibida: SIGTERM"), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR: token no encontrado: no hay tokens conectados"), std::string::npos) << log;
}

// Once a run's outcome is decided (the signatures accepted, the server told
// to cancel, an error before anything was sent) and after the user cancels a
// notice, a driver call that never returns does not keep the process: it is
// named in the log and left behind, the exit status and what the server got
// are those of the outcome, and the next click works.
TEST_F(PuntaAPunta, CadaSalidaTerminaAunqueElDriverSeCuelgue) {
  enum class Servidor { Firmas, Cancelada, Nada };
  struct Caso {
    const char* nombre;
    bool tanda;
    std::map<std::string, std::string> driver;  // the fault driver's switches
    std::vector<std::string> opciones;          // en_terminal's
    Servidor servidor;
    std::string linea;  // what the log says of the call left behind
    bool manifiestoFalla = false;
  };
  const std::vector<std::string> conPIN = {"--responder", "PIN del token: ", kPIN};
  const std::vector<Caso> casos = {
      {"C_Logout tras las firmas", false, {{"SELLOMAR_COLGAR", "C_Logout"}}, conPIN, Servidor::Firmas,
       "no respondió a C_Logout en 2 s"},
      {"C_Finalize tras las firmas, tanda", true, {{"SELLOMAR_COLGAR", "C_Finalize"}}, conPIN,
       Servidor::Firmas, "no respondió a C_Finalize en 2 s"},
      {"C_CloseSession tras cancelar el PIN, tanda", true, {{"SELLOMAR_COLGAR", "C_CloseSession"}},
       {"--responder", "PIN del token: ", "^D"}, Servidor::Cancelada, "no respondió a C_CloseSession en 2 s"},
      {"C_Initialize y el manifiesto falla", true, {{"SELLOMAR_COLGAR", "C_Initialize"}}, {}, Servidor::Nada,
       "el token todavía se está abriendo (C_Initialize)", true},
      {"C_Initialize y se cancela la lectura", false, {{"SELLOMAR_COLGAR", "C_Initialize"}},
       {"--responder", "Leyendo el token…", "^D"}, Servidor::Nada,
       "lectura del token cancelada por el usuario (C_Initialize)"},
      {"C_Initialize y SIGTERM en la lectura", false, {{"SELLOMAR_COLGAR", "C_Initialize"}},
       {"--senal", "Leyendo el token…", "TERM"}, Servidor::Nada,
       "señal recibida mientras se abría el token (SIGTERM)"},
      {"C_WaitForSlotEvent y se cancela la espera del token", false,
       {{"SELLOMAR_SIN_TOKENS", "1"}, {"SELLOMAR_EVENTOS", "1"}, {"SELLOMAR_COLGAR", "C_WaitForSlotEvent"}},
       {"--responder", "Conectá el token", "^D"}, Servidor::Nada, "no respondió a C_WaitForSlotEvent"},
  };
  auto correr = [&](const std::string& link, const std::vector<std::string>& opciones,
                    const std::map<std::string, std::string>& driver) {
    std::vector<std::string> args = {kEnTerminal, "--limite", "60"};
    args.insert(args.end(), opciones.begin(), opciones.end());
    args.insert(args.end(), {"--", kBinarioFallas, link});
    std::map<std::string, std::string> entorno = {{"HOME", home_.ruta()},
                                                  {"TMPDIR", home_.ruta()},
                                                  {"XDG_STATE_HOME", ""},
                                                  {"SELLOMAR_TERMINAL", "1"},
                                                  {"SOFTHSM2_CONF", ConfDelToken()}};
    for (const auto& [k, v] : driver) entorno[k] = v;
    return Ejecutar(args, entorno, 90);
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    servidor_->LimpiarDiario();
    servidor_->QuitarFallas();
    std::remove(RutaDelLog().c_str());
    std::string link;
    std::vector<std::string> esperado;
    if (c.tanda) {
      const auto t = servidor_->CrearTanda({"a", "b", "c"});
      link = t.link;
      if (c.servidor == Servidor::Firmas) esperado = {t.sessionid + ":CERT:", t.sessionid + ":SIGS:"};
      if (c.servidor == Servidor::Cancelada) {
        for (const auto& d : t.docs) esperado.push_back(d.sessionid + ":CANCEL");
        esperado.push_back(t.sessionid + ":BATCH_CANCEL");
      }
      if (c.manifiestoFalla) {
        prueba::Falla f;
        f.endpoint = "rt";
        f.id = t.manifest;
        f.estado = 500;
        f.cuerpo = "ERROR";
        servidor_->AgregarFalla(f);
      }
    } else {
      const auto f = servidor_->CrearFirma("doc");
      link = f.link;
      if (c.servidor == Servidor::Firmas) esperado = {f.sessionid + ":CERT:", f.sessionid + ":SIGS:"};
    }

    const auto s = correr(link, c.opciones, c.driver);

    const std::string log = Log();
    EXPECT_EQ(s.estado, 0) << s.out << log;
    EXPECT_EQ(Puts(), esperado) << log;
    EXPECT_NE(log.find(c.linea), std::string::npos) << log;
    EXPECT_NE(log.find("terminado sin esperar al driver"), std::string::npos) << log;
    if (c.manifiestoFalla) {
      EXPECT_NE(s.out.find("no se pudo leer la lista de documentos"), std::string::npos) << s.out;
    }

    // The next click signs.
    servidor_->LimpiarDiario();
    servidor_->QuitarFallas();
    const auto otra = servidor_->CrearFirma("otro");
    const auto siguiente = correr(otra.link, conPIN, {});
    EXPECT_EQ(siguiente.estado, 0) << siguiente.out;
    EXPECT_EQ(Puts(), (std::vector<std::string>{otra.sessionid + ":CERT:", otra.sessionid + ":SIGS:"}))
        << Log();
  }
}

// After a signal the batch's cancels share one short budget: a server that
// takes seconds for each CANCEL gets the first ones, the rest are logged as
// not sent, and the run ends.
TEST_F(PuntaAPunta, TrasUnaSenalLosAvisosDeLaTandaCompartenUnPlazo) {
  std::remove(RutaDelLog().c_str());
  const auto t = servidor_->CrearTanda({"a", "b", "c", "d", "e", "f", "g", "h"});
  servidor_->SiemprePendiente(t.manifest);
  prueba::Falla lenta;
  lenta.endpoint = "st";
  lenta.prefijoDat = "CANCEL";
  lenta.demoraMs = 3000;
  servidor_->AgregarFalla(lenta);
  const auto s = Correr(t.link, {"--responder", "PIN del token: ", kPIN, "--senal-archivo", RutaDelLog(),
                                 "tanda: esperando a que el servidor prepare los documentos...", "TERM"});
  EXPECT_EQ(s.estado, 0) << s.out;
  const std::string log = Log();
  EXPECT_NE(log.find("tanda: cancelando las 8 sesiones (señal recibida)"), std::string::npos) << log;
  // The last document's session is the one surely left without its CANCEL.
  const std::string ultima = t.docs.back().sessionid;
  EXPECT_NE(log.find("tanda: no se pudo cancelar " + ultima + ": PUT " + ultima +
                     ": no quedó tiempo para avisarle"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tanda: no se pudo enviar BATCH_CANCEL para " + t.sessionid + ": PUT "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace sellomar::prueba
