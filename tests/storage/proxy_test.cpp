// The proxy decision: which source wins, loopback and NO_PROXY, what is taken
// from the desktop's answer, and that no credential reaches a text.
#include "storage/proxy.h"

#include <gtest/gtest.h>

#include <ostream>

namespace sellomar::storage {

void PrintTo(const EleccionDeProxy& e, std::ostream* os) {
  *os << "{proxy=\"" << e.proxy << "\" origen=" << static_cast<int>(e.origen) << " nota=\""
      << e.nota << "\"}";
}

namespace {

using O = OrigenDelProxy;

// A desktop reader that answers `proxies` from `origen` and counts the calls.
struct Escritorio {
  std::vector<std::string> proxies;
  O origen = O::Escritorio;
  int llamadas = 0;
  LectorDeProxies Lector() {
    return [this](const std::string&) {
      ++llamadas;
      return ProxiesDelSistema{proxies, origen, ""};
    };
  }
};

TEST(Proxy, ElEntornoPrimeroLuegoElEscritorioYLoLocalSiempreDirecto) {
  struct Caso {
    const char* nombre;
    std::string url;
    VariablesDeProxy entorno;
    std::vector<std::string> escritorio;  // the desktop's answer
    O origenEscritorio;
    EleccionDeProxy esperado;
    bool preguntaAlEscritorio;
  };
  const std::vector<std::string> manual = {"http://proxy.muni:3128", "direct://"};
  const Caso casos[] = {
      {"environment beats desktop", "https://firmador.example/rt", {.https = "http://env:8080"},
       manual, O::Escritorio, {"http://env:8080", O::Entorno, ""}, false},
      {"all_proxy when the scheme has none", "https://firmador.example/rt",
       {.todos = "socks5h://env:1080"}, manual, O::Escritorio,
       {"socks5h://env:1080", O::Entorno, ""}, false},
      // As curl: a variable for http alone leaves https direct, and the
      // environment still governs.
      {"http_proxy only, https URL", "https://firmador.example/rt", {.http = "http://env:80"},
       manual, O::Escritorio, {"", O::Entorno, ""}, false},
      {"NO_PROXY beats the environment's proxy", "https://a.firmador.example/rt",
       {.https = "http://env:8080", .excepciones = "otro.example, .firmador.example"}, manual,
       O::Escritorio, {"", O::Entorno, "NO_PROXY"}, false},
      {"NO_PROXY beats the desktop", "https://firmador.example/rt",
       {.excepciones = "firmador.example"}, manual, O::Escritorio, {"", O::Entorno, "NO_PROXY"},
       false},
      {"desktop when the environment names none", "https://firmador.example/rt", {}, manual,
       O::Escritorio, {"http://proxy.muni:3128", O::Escritorio, ""}, true},
      {"NO_PROXY alone names no proxy", "https://firmador.example/rt",
       {.excepciones = "otro.example"}, manual, O::Escritorio,
       {"http://proxy.muni:3128", O::Escritorio, ""}, true},
      {"the script's answer", "https://firmador.example/rt", {},
       {"direct://", "http://p:1"}, O::Script, {"", O::Script, ""}, true},
      {"socks as libproxy writes it", "https://firmador.example/rt", {}, {"socks://s:1080"},
       O::Escritorio, {"socks5://s:1080", O::Escritorio, ""}, true},
      {"unusable entries are passed over", "https://firmador.example/rt", {},
       {"ftp://x:21", "http://a b:1", "http://bien:3128"}, O::Script,
       {"http://bien:3128", O::Script, ""}, true},
      {"nothing configured", "https://firmador.example/rt", {}, {}, O::Ninguno,
       {"", O::Ninguno, ""}, true},
      // Loopback is this machine's, whatever any setting says.
      {"localhost with the environment's proxy", "https://localhost:8443/rt",
       {.https = "http://env:8080"}, manual, O::Escritorio, {"", O::Ninguno, "dirección local"},
       false},
      {"127.0.0.0/8 with the desktop's proxy", "http://127.9.8.7:80/rt", {}, manual,
       O::Escritorio, {"", O::Ninguno, "dirección local"}, false},
      {"::1", "https://[::1]:8443/rt", {}, manual, O::Escritorio,
       {"", O::Ninguno, "dirección local"}, false},
      {"a name below localhost", "https://firmador.localhost/rt", {}, manual, O::Script,
       {"", O::Ninguno, "dirección local"}, false},
      {"user info does not hide the host", "https://localhost@firmador.example/rt", {}, manual,
       O::Escritorio, {"http://proxy.muni:3128", O::Escritorio, ""}, true},
  };
  for (const auto& c : casos) {
    Escritorio e{c.escritorio, c.origenEscritorio};
    EXPECT_EQ(ElegirProxy(c.url, c.entorno, e.Lector()), c.esperado) << c.nombre;
    EXPECT_EQ(e.llamadas > 0, c.preguntaAlEscritorio) << c.nombre;
  }
  // No reader (in-process runs, platforms without one): direct.
  EXPECT_EQ(ElegirProxy("https://firmador.example/", {}, {}), (EleccionDeProxy{"", O::Ninguno, ""}));
}

TEST(Proxy, ListaNoProxy) {
  struct Caso {
    std::string host, lista;
    bool cubierto;
  };
  const Caso casos[] = {
      {"firmador.example", "firmador.example", true},
      {"FIRMADOR.example", "firmador.EXAMPLE", true},
      {"a.b.firmador.example", "firmador.example", true},
      {"a.firmador.example", ".firmador.example", true},
      {"malfirmador.example", "firmador.example", false},
      {"firmador.example", "a.firmador.example", false},
      {"cualquiera.example", " * ", true},
      {"cualquiera.example", "*.example", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"110.1.2.3", "10.1.2.3", false},
      {"10.1.2.3", "10.0.0.0/x, ,, 10.1.2.3/40", false},
      {"2001:db8::1", "[2001:db8::1]", true},
      {"firmador.example", "", false},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(CubiertoPorNoProxy(c.host, c.lista), c.cubierto) << c.host << " / " << c.lista;
  }
}

TEST(Proxy, NingunaClaveLlegaAUnTexto) {
  struct Caso {
    std::string proxy, visible;
  };
  const Caso casos[] = {
      {"http://ana:secreto@proxy.muni:3128", "http://proxy.muni:3128"},
      {"http://ana@proxy.muni:3128", "http://proxy.muni:3128"},
      {"http://ana:se@cr/et#o@proxy.muni:3128", "http://proxy.muni:3128"},
      {"ana:secreto@proxy.muni:3128", "proxy.muni:3128"},
      {"socks5h://ana:secreto@[2001:db8::1]:1080", "socks5h://[2001:db8::1]:1080"},
      {"http://proxy.muni:3128", "http://proxy.muni:3128"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(ProxySinCredenciales(c.proxy), c.visible) << c.proxy;
    for (const O o : {O::Entorno, O::Escritorio, O::Script}) {
      const std::string d = DescribirProxy({c.proxy, o, ""});
      EXPECT_EQ(d.find("secreto"), std::string::npos) << d;
      EXPECT_EQ(d.find("ana"), std::string::npos) << d;
      EXPECT_TRUE(d.starts_with(c.visible + " (")) << d;
    }
  }
  EXPECT_EQ(DescribirProxy({"http://p:1", O::Entorno, ""}), "http://p:1 (variables de entorno)");
  EXPECT_EQ(DescribirProxy({"http://p:1", O::Escritorio, ""}),
            "http://p:1 (configuración del escritorio)");
  EXPECT_EQ(DescribirProxy({"http://p:1", O::Script, ""}),
            "http://p:1 (script de configuración automática)");
  EXPECT_EQ(DescribirProxy({"", O::Ninguno, ""}), "directo (ningún proxy configurado)");
  EXPECT_EQ(DescribirProxy({"", O::Ninguno, "dirección local"}), "directo (dirección local)");
  EXPECT_EQ(DescribirProxy({"", O::Entorno, "NO_PROXY"}), "directo (NO_PROXY del entorno)");
}

}  // namespace
}  // namespace sellomar::storage
