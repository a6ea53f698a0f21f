// No text from outside reaches the screen or the log raw. The real program runs
// in a pseudo-terminal against a token and a server that put control sequences
// in every text they supply: the token's label and manufacturer, the
// certificate's common name and serialNumber, the link's keystore, envelope
// values, the digests' ids and the manifest's session ids. Everything the
// program wrote to the terminal, and its log file, must be free of control
// bytes other than line breaks (a tab is allowed only where the log marks a
// continuation line), of C1 controls, DEL and the bidirectional controls.
//
// XML cannot carry C0 controls, so the envelope and the manifest get C1, DEL
// and bidi controls; the JSON digest list and the token get ESC sequences too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "apoyo/token_prueba.h"
#include "app/diario.h"
#include "app/proceso.h"
#include "comun/base64.h"
#include "servidor/servidor.h"

namespace sellomar::prueba {
namespace {

const std::string kBinario = SELLOMAR_BIN_PRUEBA_FALLAS;
const std::string kEnTerminal = SELLOMAR_EN_TERMINAL;

// Sequences that clear the screen, retitle the window, move the cursor back
// to forge a line, and reverse the text's direction.
const std::string kESC = "\x1b[2J\x1b]0;forjado\x07\r\x1b[1A";
const std::string kC1 =
    "\xc2\x9b"
    "2J\xc2\x9d"
    "0;t\xc2\x9c\x7f";  // CSI, OSC, ST, DEL
const std::string kBidi =
    "\xe2\x80\xae"
    "acif\xe2\x81\xa6";  // U+202E, U+2066

// A log entry that never happened, as a link's keystore carries it.
const std::string kEntradaForjada = "2026/01/01 00:00:00 Firma enviada";

// Label (at most 32 bytes), manufacturer, certificate texts.
const std::string kEtiqueta =
    "\x1b[2J\x1b]0;T\x07"
    "\xe2\x80\xae"
    "Tok";
const std::string kFabricante =
    "\x1b[1A\x1b[2KFab\xc2\x9b"
    "7m";

// Every place where a screen or a log holds a byte it must not receive, each
// shown with the text around it (control bytes as <decimal>). Line feeds
// pass; "\r\n" passes on a terminal (the pseudo-terminal's own translation),
// and so does the "\r" that brings the cursor back to redraw the progress line;
// a tab passes in the log only at the start of a line (a continuation line).
std::vector<std::string> Prohibidos(const std::string& s, bool esLog) {
  auto largoProhibido = [&](size_t i) -> size_t {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') return 0;
    if (c == '\r' && !esLog && i + 1 < s.size() && s[i + 1] == '\n') return 0;
    // The terminal stand-in redraws its batch progress line in place.
    if (c == '\r' && !esLog && s.compare(i + 1, 9, "Firmando ") == 0) return 0;
    if (c == '\t' && esLog && (i == 0 || s[i - 1] == '\n')) return 0;
    if (c < 0x20 || c == 0x7f) return 1;
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return 2;
    }
    if (c == 0xe2 && i + 2 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      const auto e = static_cast<unsigned char>(s[i + 2]);
      if (d == 0x80 && e >= 0xaa && e <= 0xae) return 3;
      if (d == 0x81 && e >= 0xa6 && e <= 0xa9) return 3;
    }
    return 0;
  };
  // Control bytes as <decimal>, C1 and bidi controls as <U+XXXX>.
  auto visible = [&](size_t desde, size_t hasta) {
    std::string out;
    for (size_t i = desde; i < hasta; ++i) {
      const auto u = static_cast<unsigned char>(s[i]);
      const size_t n = largoProhibido(i);
      if (n == 1) {
        out += "<" + std::to_string(u) + ">";
      } else if (n > 1 && i + n <= hasta) {
        const unsigned cp =
            n == 2 ? ((u & 0x1fu) << 6 | (s[i + 1] & 0x3fu))
                   : ((u & 0x0fu) << 12 | (s[i + 1] & 0x3fu) << 6 | (s[i + 2] & 0x3fu));
        char buf[16];
        std::snprintf(buf, sizeof buf, "<U+%04X>", cp);
        out += buf;
        i += n - 1;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::string> out;
  size_t hasta = 0;  // the last context shown ends here
  for (size_t i = 0; i < s.size(); ++i) {
    const size_t n = largoProhibido(i);
    if (n == 0) continue;
    if (i >= hasta) {
      const size_t desde = i > 30 ? i - 30 : 0;
      hasta = std::min(s.size(), i + 50);
      out.push_back(visible(desde, hasta));
    }
    i += n - 1;
  }
  return out;
}

// Lines of the log that could pass for an entry the program did not write:
// every line is dated by the logger or is a continuation line (a tab first);
// empty lines pass.
std::vector<std::string> LineasSinFecha(const std::string& log) {
  std::vector<std::string> out;
  size_t inicio = 0;
  while (inicio < log.size()) {
    size_t fin = log.find('\n', inicio);
    if (fin == std::string::npos) fin = log.size();
    const std::string linea = log.substr(inicio, fin - inicio);
    inicio = fin + 1;
    if (linea.empty() || linea[0] == '\t') continue;
    // "2006/01/02 15:04:05 "
    bool fechada = linea.size() >= 20 && linea[4] == '/' && linea[7] == '/' && linea[10] == ' ' &&
                   linea[13] == ':' && linea[16] == ':' && linea[19] == ' ';
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
      fechada = fechada && i < linea.size() && linea[i] >= '0' && linea[i] <= '9';
    }
    // The forged entry the link's keystore carries, at the start of a line.
    const bool forjada = linea.rfind(kEntradaForjada, 0) == 0;
    if (!fechada || forjada) out.push_back(linea.substr(0, 80));
  }
  return out;
}

std::string Juntar(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& x : v)
    out += "\n  ..." + x + "...";
  return out;
}

// A JSON string literal with every control byte as \u00XX.
std::string JSONTexto(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// "DIGESTS:" with these ids; the first digest has 20 bytes, so nothing is signed
// and the error names that document.
std::string DigestsConIds(const std::vector<std::string>& ids) {
  std::string json = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    const Bytes d = SHA256De("documento " + std::to_string(i));
    const Bytes digest(d.begin(), d.begin() + (i == 0 ? 20 : 32));
    if (i) json += ",";
    json += "{\"id\":" + JSONTexto(ids[i]) + ",\"digest_b64\":\"" +
            base64::Codificar(digest, base64::Alfabeto::Estandar, true) + "\"}";
  }
  json += "]";
  return "DIGESTS:" + base64::Codificar(json, base64::Alfabeto::Estandar, true);
}

class Terminal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    token_ = new TokenPrueba(kEtiqueta);
    const auto clave = ClavePrueba::RSA();
    DatosCert d;
    d.cn =
        "Mar\xc3\xad"
        "a " +
        kESC + kBidi;
    d.serialNumber = "CUIL 20123456789" + kESC + kC1;
    token_->ImportarClave(clave, "01");
    token_->ImportarCertificado(HacerCertificado(clave, d), "01");
  }
  static void TearDownTestSuite() {
    delete token_;
    token_ = nullptr;
  }

  void SetUp() override {
    std::string motivo;
    servidor_ = ServidorHTTPS(0, motivo);
    ASSERT_NE(servidor_, nullptr) << motivo;
  }

  SalidaProceso Firmar(const CarpetaTemporal& home, const std::string& link) {
    return Ejecutar({kEnTerminal, "--limite", "300", "--responder", "PIN del token: ", kPINPrueba,
                     "--", kBinario, link},
                    {{"HOME", home.ruta()},
                     {"TMPDIR", home.ruta()},
                     {"XDG_STATE_HOME", ""},
                     {"SELLOMAR_TERMINAL", "1"},
                     {"SOFTHSM2_CONF", token_->Conf()},
                     {"SELLOMAR_FALLAS_FABRICANTE", kFabricante}});
  }

  static TokenPrueba* token_;
  std::unique_ptr<Servidor> servidor_;
};

TokenPrueba* Terminal::token_ = nullptr;

TEST_F(Terminal, NingunTextoDeAfueraLlegaCrudoALaPantallaNiAlLog) {
  struct Caso {
    const char* nombre;
    // Prepares the server and returns the link to run.
    std::function<std::string(Servidor&)> preparar;
    // A line the log must hold: the run got as far as the hostile text.
    std::string enElLog;
  };
  const std::vector<Caso> casos = {
      {"un documento: token, certificado, keystore y envelope",
       [](Servidor& s) {
         const auto f = s.CrearFirma("documento");
         Sobre sobre;
         sobre.entradas = {{"mode", "digest" + kC1 + kBidi}};
         s.FijarSobre(f.fileid, sobre);
         return f.link +
                "&keystore=%1B%5B2J%0A2026%2F01%2F01%2000%3A00%3A00%20Firma%20enviada%C2%9B%E2%80%"
                "AE";
       },
       "ERROR: el envelope no declara mode=digest"},
      {"un documento: id del digest",
       [](Servidor& s) {
         const auto f = s.CrearFirma("documento");
         s.FijarRespuestaDigests(f.fileid, DigestsConIds({f.fileid + kESC + kC1 + kBidi}));
         return f.link;
       },
       "ERROR: documento "},
      {"tanda: ids del manifiesto y de los digests",
       [](Servidor& s) {
         const auto t = s.CrearTanda({"uno", "dos"});
         Manifiesto m;
         m.items = std::vector<std::pair<std::string, std::string>>{
             {t.docs[0].fileid, "sesion" + kC1 + kBidi},
             {t.docs[1].fileid, t.docs[1].sessionid + kC1}};
         s.FijarManifiesto(t.manifest, m);
         s.FijarRespuestaDigests(t.manifest, DigestsConIds({"a" + kESC + kBidi, "b" + kESC}));
         return t.link;
       },
       "tanda: cancelando las 2 sesiones"},
  };

  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    CarpetaTemporal home;
    servidor_->LimpiarDiario();
    const std::string link = c.preparar(*servidor_);
    const auto s = Firmar(home, link);
    const std::string log = LeerArchivo(home.ruta() + kLogBajoHome);

    ASSERT_NE(log.find(c.enElLog), std::string::npos) << "the run stopped short:\n"
                                                      << log << "\n"
                                                      << s.out;
    EXPECT_NE(s.out.find("Error al firmar"), std::string::npos) << s.out;

    const auto enPantalla = Prohibidos(s.out, false);
    EXPECT_TRUE(enPantalla.empty()) << "on the terminal:" << Juntar(enPantalla);
    const auto enLog = Prohibidos(log, true);
    EXPECT_TRUE(enLog.empty()) << "in the log:" << Juntar(enLog);
    const auto sinFecha = LineasSinFecha(log);
    EXPECT_TRUE(sinFecha.empty()) << "log lines no entry of the program began:" << Juntar(sinFecha);
  }
}

// The check itself finds each kind of forbidden byte, and lets pass what a
// terminal and the log legitimately hold.
TEST(TerminalYLog, LaRevisionVeCadaClaseDeControl) {
  for (const std::string& malo :
       {std::string("\x1b"), std::string("\a"), std::string("\r"), std::string("\x7f"),
        std::string("\xc2\x9b"), std::string("\xe2\x80\xae"), std::string("\xe2\x81\xa9"),
        std::string("x\ty")}) {
    EXPECT_EQ(Prohibidos("ok " + malo + " ok", true).size(), 1u) << malo.size();
  }
  EXPECT_TRUE(Prohibidos("una\r\nlínea — á\n", false).empty());
  EXPECT_TRUE(Prohibidos("\rFirmando 1 de 2…\rFirmando 2 de 2…\r\n", false).empty());
  EXPECT_EQ(Prohibidos("\rFirmado\r\n", false).size(), 1u);
  EXPECT_TRUE(Prohibidos("2026/01/01 00:00:00 entrada\n\tcontinuación\n", true).empty());
  EXPECT_EQ(Prohibidos("una\r\n", true).size(), 1u) << "no CR in the log";

  EXPECT_TRUE(
      LineasSinFecha("2026/01/01 00:00:00 una\n\tsigue\n\n2026/01/01 00:00:01 otra\n").empty());
  EXPECT_EQ(LineasSinFecha("2026/01/01 00:00:00 una\nforjada\n").size(), 1u);
  EXPECT_EQ(LineasSinFecha("2026/01/01 00:00:00 una\n" + kEntradaForjada + "\n").size(), 1u);
  EXPECT_TRUE(
      LineasSinFecha("2026/01/01 00:00:00 una\n2026/01/01 00:00:01 " + kEntradaForjada).empty());
}

}  // namespace
}  // namespace sellomar::prueba
