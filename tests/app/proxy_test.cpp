// The real binary signing through the proxy that only the desktop's settings
// name: GNOME's proxy settings in a private GSettings store (the keyfile
// backend under a private XDG_CONFIG_HOME), read by libproxy in the agent. The
// server is named firmador-dev.sellomar.example, a built-in host that resolves
// nowhere: only the proxy, which tunnels every CONNECT to 127.0.0.1, reaches it.
#include <gtest/gtest.h>

#include <glob.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "apoyo/proxy_conectar.h"
#include "app/diario.h"
#include "app/proceso.h"
#include "app/token_de_demo.h"
#include "servidor/servidor.h"

namespace sellomar::prueba {
namespace {

const std::string kBinario = SELLOMAR_BIN_PRUEBA;
const std::string kEnTerminal = SELLOMAR_EN_TERMINAL;
const std::string kPIN = "123456";
const std::string kNombre = "firmador-dev.sellomar.example";

size_t Veces(const std::string& texto, const std::string& buscado) {
  size_t n = 0;
  for (size_t p = texto.find(buscado); p != std::string::npos; p = texto.find(buscado, p + 1)) ++n;
  return n;
}

class ProxyDelEscritorio : public ConTokenDeDemo {
 protected:
  void SetUp() override {
    // GNOME's proxy settings need gsettings and GNOME's schemas; libproxy
    // and its GNOME plugin are the agent's own dependencies and are not
    // checked here.
    if (std::system("gsettings list-keys org.gnome.system.proxy.https >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "gsettings or GNOME's proxy schema is missing (Debian libglib2.0-bin, "
                      "gsettings-desktop-schemas): the desktop's settings cannot be written";
    }
    Opciones o;
    o.tls = true;
    o.cert = SELLOMAR_TESTCA_DIR "/servidor.pem";
    o.clave = SELLOMAR_TESTCA_DIR "/servidor.key";
    o.pendientes = 1;
    o.nombre = kNombre;
    nombrado_ = std::make_unique<Servidor>(o);
    ASSERT_TRUE(nombrado_->Iniciar()) << nombrado_->MotivoError();
  }

  // `gsettings set org.gnome.system.proxy<clave>` in the private store.
  void Gnome(const std::string& clave, const std::string& valor) {
    const std::string cmd = "XDG_CONFIG_HOME='" + config_.ruta() +
                            "' GSETTINGS_BACKEND=keyfile gsettings set org.gnome.system.proxy" +
                            clave + " \"" + valor + "\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // GNOME's manual mode with `proxy` for https.
  void Manual(const std::string& host, const ProxyConectar& proxy) {
    Gnome(" mode", "manual");
    Gnome(".https host", host);
    Gnome(".https port", std::to_string(proxy.Puerto()));
  }

  std::map<std::string, std::string> Entorno(std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> e = {
        {"HOME", home_.ruta()},
        {"TMPDIR", home_.ruta()},
        {"XDG_STATE_HOME", ""},
        {"SELLOMAR_TERMINAL", "1"},
        {"SOFTHSM2_CONF", ConfDelToken()},
        {"XDG_CONFIG_HOME", config_.ruta()},
        {"GSETTINGS_BACKEND", "keyfile"},
        // libproxy reads GNOME's settings in a GNOME session only.
        {"DESKTOP_SESSION", "gnome"},
    };
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      e[v] = "";
    }
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // The agent on `link`, the PIN typed at each prompt.
  SalidaProceso Firmar(const std::string& link, std::map<std::string, std::string> extra = {}) {
    return Ejecutar({kEnTerminal, "--limite", "120", "--responder", "PIN del token: ", kPIN, "--",
                     kBinario, link},
                    Entorno(std::move(extra)));
  }

  std::string Log() { return LeerArchivo(home_.ruta() + kLogBajoHome); }

  // Every tunnel went to the named server.
  void TodosAlServidor(const ProxyConectar& proxy) {
    const auto t = proxy.Tuneles();
    ASSERT_FALSE(t.empty()) << "the proxy carried nothing";
    for (const auto& d : t) EXPECT_EQ(d, kNombre + ":" + std::to_string(nombrado_->Puerto()));
  }

  CarpetaTemporal home_;
  CarpetaTemporal config_;
  std::unique_ptr<Servidor> nombrado_;
};

TEST_F(ProxyDelEscritorio, LaTandaViajaPorElProxyDelEscritorioSinMostrarSuClave) {
  ProxyConectar proxy;
  // A user and password in the setting reach the proxy, never a text.
  Manual("ana:secreto@127.0.0.1", proxy);
  const auto t = nombrado_->CrearTanda({"uno", "dos", "tres"});
  const auto s = Firmar(t.link);
  EXPECT_EQ(s.estado, 0) << s.out;
  const auto firmas = nombrado_->Firmas(t.sessionid);
  EXPECT_TRUE(firmas.todasOk) << s.out << Log();
  EXPECT_EQ(firmas.verificadas, 3);
  TodosAlServidor(proxy);
  const std::string log = Log();
  const std::string linea = "proxy para " + kNombre + ": http://127.0.0.1:" +
                            std::to_string(proxy.Puerto()) + " (configuración del escritorio)";
  EXPECT_EQ(Veces(log, linea), 1u) << log;
  EXPECT_EQ(Veces(log, "proxy para "), 1u) << log;
  EXPECT_EQ(log.find("secreto"), std::string::npos) << log;
  EXPECT_EQ(s.out.find("secreto"), std::string::npos) << s.out;

  // The support report says the same for each host, and where it came from.
  const auto d = Ejecutar({kBinario, "--diagnostico"}, Entorno({}));
  EXPECT_NE(d.out.find("== Proxy (por servidor autorizado) =="), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("\nproxy para " + kNombre + ": http://127.0.0.1:" + std::to_string(proxy.Puerto()) +
                       " (configuración del escritorio)"),
            std::string::npos)
      << d.out;
  EXPECT_NE(d.out.find("\nproxy para localhost: directo (dirección local)"), std::string::npos)
      << d.out;
  EXPECT_EQ(d.out.find("secreto"), std::string::npos) << d.out;
}

TEST_F(ProxyDelEscritorio, ElProxyDelEntornoGanaAlDelEscritorio) {
  ProxyConectar escritorio;
  ProxyConectar entorno;
  Manual("127.0.0.1", escritorio);
  const auto f = nombrado_->CrearFirma("Resolución 7/2026");
  const auto s = Firmar(f.link, {{"HTTPS_PROXY", entorno.URL()}});
  EXPECT_EQ(s.estado, 0) << s.out;
  EXPECT_TRUE(nombrado_->Firmas(f.sessionid).todasOk) << s.out << Log();
  TodosAlServidor(entorno);
  EXPECT_TRUE(escritorio.Tuneles().empty());
  EXPECT_NE(Log().find("proxy para " + kNombre + ": " + entorno.URL() + " (variables de entorno)"),
            std::string::npos)
      << Log();
}

TEST_F(ProxyDelEscritorio, LoLocalYLoQueNombraNoProxyVanDirecto) {
  ProxyConectar proxy;
  Manual("127.0.0.1", proxy);
  // Without GNOME's default exceptions, only the agent keeps loopback direct.
  Gnome(" ignore-hosts", "[]");
  std::string motivo;
  auto local = ServidorHTTPS(1, motivo);
  ASSERT_NE(local, nullptr) << motivo;
  const auto f = local->CrearFirma("doc");
  const auto s = Firmar(f.link);
  EXPECT_EQ(s.estado, 0) << s.out;
  EXPECT_TRUE(local->Firmas(f.sessionid).todasOk) << s.out << Log();
  EXPECT_TRUE(proxy.Tuneles().empty());
  EXPECT_NE(Log().find("proxy para localhost: directo (dirección local)"), std::string::npos)
      << Log();

  // NO_PROXY alone names no proxy, and it keeps the desktop's proxy away: the
  // name resolves nowhere, so the batch fails without reaching any server.
  CarpetaTemporal otroHome;
  const auto t = nombrado_->CrearTanda({"a", "b"});
  const auto n = Ejecutar({kEnTerminal, "--limite", "120", "--", kBinario, t.link},
                          Entorno({{"NO_PROXY", kNombre}, {"HOME", otroHome.ruta()},
                                   {"TMPDIR", otroHome.ruta()}}));
  EXPECT_NE(n.out.find("Error al firmar"), std::string::npos) << n.out;
  EXPECT_TRUE(proxy.Tuneles().empty());
  EXPECT_TRUE(nombrado_->Diario().empty());
  const std::string log = LeerArchivo(otroHome.ruta() + kLogBajoHome);
  EXPECT_NE(log.find("proxy para " + kNombre + ": directo (NO_PROXY del entorno)"),
            std::string::npos)
      << log;
}

// libproxy runs an automatic configuration script through its PAC plugin.
bool HayEjecutorDeScripts() {
  glob_t g{};
  const bool hay = glob("/usr/lib/*/libproxy/*/modules/pacrunner_*.so", 0, nullptr, &g) == 0 &&
                   g.gl_pathc > 0;
  globfree(&g);
  return hay;
}

// GNOME's automatic mode, with the script served over plain HTTP on
// loopback, as an office serves it.
class ScriptDelEscritorio : public ProxyDelEscritorio {
 protected:
  void SetUp() override {
    if (!HayEjecutorDeScripts()) {
      GTEST_SKIP() << "libproxy has no PAC runner here (Debian libproxy1-plugin-webkit): a "
                      "script cannot be evaluated";
    }
    ProxyDelEscritorio::SetUp();
    ASSERT_TRUE(pagina_.Iniciar()) << pagina_.MotivoError();
  }
  // The script's FindProxyForURL does `cuerpo`.
  void Script(const std::string& cuerpo) {
    pagina_.PublicarPagina("/proxy.pac", "function FindProxyForURL(url, host) {\n" + cuerpo + "}\n");
    Gnome(" mode", "auto");
    Gnome(" autoconfig-url", pagina_.Base() + "/proxy.pac");
  }
  Servidor pagina_{Opciones{}};
};

TEST_F(ScriptDelEscritorio, EligeElProxy) {
  ProxyConectar proxy;
  Script("  if (dnsDomainIs(host, \".sellomar.example\"))\n"
         "    return \"PROXY 127.0.0.1:" + std::to_string(proxy.Puerto()) + "\";\n"
         "  return \"DIRECT\";\n");
  const auto t = nombrado_->CrearTanda({"uno", "dos"});
  const auto s = Firmar(t.link);
  EXPECT_EQ(s.estado, 0) << s.out;
  EXPECT_TRUE(nombrado_->Firmas(t.sessionid).todasOk) << s.out << Log();
  TodosAlServidor(proxy);
  EXPECT_NE(Log().find("proxy para " + kNombre + ": http://127.0.0.1:" +
                       std::to_string(proxy.Puerto()) + " (script de configuración automática)"),
            std::string::npos)
      << Log();
}

// A script that never returns does not keep the run: past the limit the
// connection goes direct (here the name resolves nowhere, so the batch fails
// and the run ends with its error notice), and the report finishes too.
TEST_F(ScriptDelEscritorio, QueNoTerminaNoRetieneLaCorrida) {
  ProxyConectar proxy;
  Script("  for (;;) {}\n"
         "  return \"PROXY 127.0.0.1:" + std::to_string(proxy.Puerto()) + "\";\n");
  const auto t = nombrado_->CrearTanda({"uno", "dos"});
  const auto s = Ejecutar({kEnTerminal, "--limite", "300", "--", kBinario, t.link}, Entorno({}));
  EXPECT_NE(s.out.find("Error al firmar"), std::string::npos) << s.out << Log();
  EXPECT_TRUE(proxy.Tuneles().empty());
  EXPECT_TRUE(nombrado_->Diario().empty());
  const std::string linea =
      "proxy para " + kNombre + ": directo (la configuración del proxy del escritorio no respondió en 10 s)";
  EXPECT_NE(Log().find(linea), std::string::npos) << Log();

  const auto d = Ejecutar({kEnTerminal, "--limite", "300", "--", kBinario, "--diagnostico"}, Entorno({}));
  EXPECT_NE(d.out.find(linea), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("RESULTADO: "), std::string::npos) << d.out;
}

}  // namespace
}  // namespace sellomar::prueba
