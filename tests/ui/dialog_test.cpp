// The PIN prompt loop, the notices, the launch link and the progress
// reporter, over the scripted bridge.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "apoyo/bitacora.h"
#include "apoyo_ui/puente_guionado.h"
#include "comun/log.h"
#include "ui/ui.h"

namespace sellomar::ui {
namespace {

using namespace std::string_literals;
using prueba::DialogosPIN;
using prueba::GuionPIN;

// Captures the log lines and resets the script for each test.
class ConBitacora : public testing::Test {
 protected:
  // The script is state outside the fixture, so it is reset on both sides of a test. Answers that
  // a test leaves unused on purpose, as the cancel and interruption tests do, then can't reach the
  // next prompt.
  void SetUp() override { prueba::ReiniciarGuion(); }
  void TearDown() override { prueba::ReiniciarGuion(); }
  // Searches each captured line for the text as a substring and reports every line that holds it.
  // It passes when nothing was logged, so the tests that call it also check which lines, or how
  // many, were written. An empty argument would match any line.
  void NingunaLineaContiene(const std::string& secreto) {
    for (const auto& l : Lineas()) EXPECT_EQ(l.find(secreto), std::string::npos) << l;
  }
  std::vector<std::string> Lineas() const { return bitacora_.Entradas(); }
  // GoogleTest builds a new fixture object for each test, so each one starts with its own capture.
  // A test that loops over several cases has to clear it itself.
  prueba::Bitacora bitacora_;
};

// The common starting data: tests that need something else copy it and change one field. The label
// appears literally in the expected log lines, so changing it here breaks those comparisons.
PINDialogInfo Info() {
  PINDialogInfo i;
  i.Label = "Token de Prueba";
  i.Manufacturer = "Fabricante";
  i.SerialNumber = "CUIL 20123456789";
  i.ValidUntil = "01/02/2030";
  i.documentos = 3;
  i.servidor = "firmador.nube.example";
  return i;
}

using ShowPINDialogTest = ConBitacora;

TEST_F(ShowPINDialogTest, RespuestasVaciasRepitenElMismoDialogoSinLoguear) {
  // Each empty answer makes the loop ask again, so three empty ones and a PIN give four dialogs.
  GuionPIN({"", "", "", "271828"});
  auto pin = ShowPINDialog(Info(), {});
  ASSERT_TRUE(pin.has_value()) << pin.error().mensaje();
  EXPECT_EQ(pin->ver(), "271828");

  // The expected text comes from the same function and data, so this checks that the repeats carry
  // no "wrong PIN" line or other change, not the wording itself.
  const auto [titulo, texto] = textoDelPIN(Info());
  const auto dialogos = DialogosPIN();
  ASSERT_EQ(dialogos.size(), 4u);
  for (const auto& d : dialogos) {
    EXPECT_EQ(d.titulo, titulo);
    EXPECT_EQ(d.texto, texto);
    EXPECT_FALSE(d.tituloNulo);
    EXPECT_FALSE(d.textoNulo);
  }
  // The whole log is compared: the empty attempts must add no line, and only the PIN's length may
  // appear, 6 for "271828".
  EXPECT_EQ(Lineas(), (std::vector<std::string>{
                         "ShowPINDialog: iniciando (AppKit) — label=\"Token de Prueba\"",
                         "ShowPINDialog: PIN recibido (len=6)",
                     }));
  NingunaLineaContiene("271828");
}

TEST_F(ShowPINDialogTest, LaLongitudSeCuentaEnBytes) {
  // In UTF-8 each ñ takes two bytes, so these four characters count as 2 + 2 + 1 + 1 = 6.
  GuionPIN({"ññ12"});
  auto pin = ShowPINDialog(Info(), {});
  ASSERT_TRUE(pin.has_value());
  EXPECT_EQ(pin->ver(), "ññ12");
  ASSERT_EQ(Lineas().size(), 2u);
  EXPECT_EQ(Lineas()[1], "ShowPINDialog: PIN recibido (len=6)");
  NingunaLineaContiene("ññ12");
  // Looking for a single character also catches a log line that holds just a part of the PIN.
  NingunaLineaContiene("ñ");
}

TEST_F(ShowPINDialogTest, CancelarDaErrCanceladoPorIdentidad) {
  // The empty answer repeats the prompt and the nullopt cancels it. The third answer must stay in
  // the queue, hence two dialogs and one pending answer below.
  GuionPIN({"", std::nullopt, "no se usa"});
  auto pin = ShowPINDialog(Info(), {});
  ASSERT_FALSE(pin.has_value());
  EXPECT_TRUE(pin.error() == ErrCancelado);
  EXPECT_FALSE(Is(pin.error(), ErrInterrumpido)) << "the user's own cancel";
  // Is() still finds the cancel inside a wrapped error, so callers can add context without hiding
  // the reason.
  EXPECT_TRUE(Is(Error::Wrap("flujo", pin.error()), ErrCancelado));
  EXPECT_EQ(pin.error().mensaje(), "el usuario canceló la firma");
  // An error with the same text is another error.
  EXPECT_FALSE(Is(Error("el usuario canceló la firma"), ErrCancelado));
  EXPECT_EQ(DialogosPIN().size(), 2u);
  EXPECT_EQ(prueba::RespuestasPendientes(), 1u);
  EXPECT_EQ(Lineas(), (std::vector<std::string>{
                         "ShowPINDialog: iniciando (AppKit) — label=\"Token de Prueba\"",
                         "ShowPINDialog: cancelado",
                     }));
}

TEST_F(ShowPINDialogTest, SinRespuestasEsCancelar) {
  // With nothing scripted the prompt ends as a cancel, so a test with too few answers finishes
  // instead of asking forever.
  auto pin = ShowPINDialog(Info(), {});
  ASSERT_FALSE(pin.has_value());
  EXPECT_TRUE(pin.error() == ErrCancelado);
}

TEST_F(ShowPINDialogTest, LaEtiquetaSeLogueaCrudaYCitada) {
  PINDialogInfo info = Info();
  // The s suffix keeps the NUL inside the string; as a plain C string the label would end at "To".
  info.Label = "Mi \"To\0ken\"  \xff"s;
  GuionPIN({"1234"});
  ASSERT_TRUE(ShowPINDialog(info, {}).has_value());
  ASSERT_FALSE(Lineas().empty());
  // The log keeps every byte of the label visible: quotes get a backslash, the NUL becomes \x00,
  // the stray byte \xff, and both spaces stay.
  EXPECT_EQ(Lineas()[0],
            "ShowPINDialog: iniciando (AppKit) — label=\"Mi \\\"To\\x00ken\\\"  \\xff\"");
  // The dialog shows the cleaned label; a byte that is not UTF-8 shows as an
  // escape, so that the rest of the text is still shown.
  ASSERT_EQ(DialogosPIN().size(), 1u);
  // Here the NUL is dropped, so "To" and "ken" join, and the quotes appear without backslashes.
  EXPECT_NE(DialogosPIN()[0].texto.find("TOKEN DETECTADO\nMi \"Token\"  \\xff  ·  Fabricante"),
            std::string::npos);
}

TEST_F(ShowPINDialogTest, ReintentoAbreConLaLineaDePINIncorrecto) {
  PINDialogInfo info = Info();
  info.retry = true;
  GuionPIN({"9999"});
  ASSERT_TRUE(ShowPINDialog(info, {}).has_value());
  ASSERT_EQ(DialogosPIN().size(), 1u);
  EXPECT_TRUE(DialogosPIN()[0].texto.starts_with(
      "PIN INCORRECTO. Intentá de nuevo.\n\nTOKEN DETECTADO\n"));
}

using AvisoTest = ConBitacora;

TEST_F(AvisoTest, InformacionYErrorLleganTalCualYNoLoguean) {
  ShowInfoDialog("Sellomar", "Sellomar 1.8.0 está instalado y listo.", {});
  ShowErrorDialog("Error al firmar", "URI inválida: falta parámetro 'fileid'", {});
  aviso("T", "línea 1\nlínea 2", true, {});
  // Empty title and text still count as a notice and reach the bridge.
  aviso("", "", false, {});
  const auto avisos = prueba::Avisos();
  ASSERT_EQ(avisos.size(), 4u);
  EXPECT_EQ(avisos[0].titulo, "Sellomar");
  EXPECT_EQ(avisos[0].texto, "Sellomar 1.8.0 está instalado y listo.");
  EXPECT_EQ(avisos[0].bandera, 0);
  EXPECT_EQ(avisos[1].titulo, "Error al firmar");
  EXPECT_EQ(avisos[1].texto, "URI inválida: falta parámetro 'fileid'");
  EXPECT_EQ(avisos[1].bandera, 1);
  EXPECT_EQ(avisos[2].texto, "línea 1\nlínea 2");
  EXPECT_EQ(avisos[2].bandera, 1);
  EXPECT_EQ(avisos[3].titulo, "");
  EXPECT_EQ(avisos[3].bandera, 0);
  EXPECT_TRUE(Lineas().empty());
}

// A notice shows what it carries as visible text on every bridge: controls
// and reordering marks as escapes; the message keeps its line breaks, the
// title stays on one line.
TEST_F(AvisoTest, ElTextoLlegaALaVistaAlPuente) {
  // The last literal is split because a hex escape takes every hex digit that follows: without the
  // break, the 2 would become part of \x9b. The bytes c2 9b are U+009B in UTF-8.
  ShowErrorDialog("Error al firmar\n\x1b]0;otro\x07",
                  "el documento \"id \u202efdp.exe\" falló\nreintentá \xc2\x9b" "2J", {});
  const auto avisos = prueba::Avisos();
  ASSERT_EQ(avisos.size(), 1u);
  EXPECT_EQ(avisos[0].titulo, "Error al firmar\\x0a\\x1b]0;otro\\x07");
  EXPECT_EQ(avisos[0].texto, "el documento \"id \\u202efdp.exe\" falló\nreintentá \\u009b2J");
}

// The poll answers from the program's signal flag: once it says so, a prompt
// ends as a cancel and a notice closes, on the scripted bridge as on the
// real ones (their own tests play the signal).
TEST_F(AvisoTest, UnaInterrupcionCierraElDialogoComoCancelar) {
  // A valid PIN is waiting, so a prompt that ignored the signal would succeed and fail the test.
  GuionPIN({"271828"});
  bool senal = false;
  // The flag is captured by reference, so this one poll follows the later changes to senal.
  const Interrupcion interrumpir = [&senal] { return senal; };
  senal = true;
  auto pin = ShowPINDialog(Info(), interrumpir);
  ASSERT_FALSE(pin.has_value());
  EXPECT_TRUE(Is(pin.error(), ErrCancelado));
  // The error matches both identities while keeping the plain cancel's message, so code that only
  // knows ErrCancelado still works.
  EXPECT_TRUE(Is(pin.error(), ErrInterrumpido)) << "the caller learns why it closed";
  EXPECT_EQ(pin.error().mensaje(), ErrCancelado.mensaje());
  ASSERT_EQ(DialogosPIN().size(), 1u);
  EXPECT_TRUE(DialogosPIN()[0].interrumpido);
  EXPECT_EQ(prueba::RespuestasPendientes(), 1u);  // nothing typed was taken
  aviso("T", "m", true, interrumpir);
  ASSERT_EQ(prueba::Avisos().size(), 1u);
  EXPECT_TRUE(prueba::Avisos()[0].interrumpido);
  senal = false;
  aviso("T", "m", true, interrumpir);
  EXPECT_FALSE(prueba::Avisos()[1].interrumpido);
}

using EsperarTokenTest = ConBitacora;

TEST_F(EsperarTokenTest, TerminaCuandoApareceOConCancelarOSinDialogo) {
  using prueba::FinToken;
  struct Caso {
    const char* nombre;
    FinToken fin;
    // With 3, the poll answers no twice and yes on the third query.
    int consultasHastaListo;  // -1: never ready
    bool senal;
    const Error* error;  // nullptr: success
    const char* linea;   // logged, or ""
  };
  const Caso casos[] = {
      {"aparece", FinToken::Esperar, 3, false, nullptr, ""},
      {"el usuario cancela", FinToken::Cancelar, -1, false, &ErrCancelado, "EsperarToken: cancelado"},
      {"una señal", FinToken::Esperar, -1, true, &ErrCancelado, "EsperarToken: interrumpido"},
      {"sin pantalla ni terminal", FinToken::SinDialogo, -1, false, &ErrSinDialogo, ""},
  };
  for (const auto& c : casos) {
    // SetUp runs once for the whole test, so each case must clear the script and the log, or the
    // counts below would include earlier cases.
    prueba::ReiniciarGuion();
    bitacora_.Olvidar();
    prueba::GuionToken({c.fin});
    int consultas = 0;
    auto r = EsperarToken(
        [&] { return c.consultasHastaListo >= 0 && ++consultas >= c.consultasHastaListo; },
        [&] { return c.senal; });
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.nombre;
    } else {
      ASSERT_FALSE(r.has_value()) << c.nombre;
      EXPECT_TRUE(Is(r.error(), *c.error)) << c.nombre;
      // Only the signal case may also count as interrupted; the user's cancel and the missing
      // dialog must not.
      EXPECT_EQ(Is(r.error(), ErrInterrumpido), c.senal) << c.nombre;
    }
    const auto esperas = prueba::EsperasToken();
    ASSERT_EQ(esperas.size(), 1u) << c.nombre;
    EXPECT_EQ(esperas[0].titulo, "Sellomar — Conectá el token") << c.nombre;
    EXPECT_TRUE(esperas[0].texto.starts_with("Conectá el token…\n\n")) << c.nombre;
    if (*c.linea != '\0') {
      EXPECT_EQ(Lineas(), (std::vector<std::string>{c.linea})) << c.nombre;
    } else {
      EXPECT_TRUE(Lineas().empty()) << c.nombre;
    }
  }
}

using AvisoDeLectoraTest = ConBitacora;

TEST_F(AvisoDeLectoraTest, SeAbreAntesDeFirmarYSeCierraUnaVez) {
  using I = prueba::Indicacion;
  {
    // The object's scope is the notice's lifetime: the constructor opens it, checked while the
    // object is alive, and the destructor closes it.
    AvisoDeLectora aviso(3);
    ASSERT_EQ(prueba::Indicaciones().size(), 1u);
  }
  { AvisoDeLectora aviso(1); }
  const auto [titulo3, texto3] = textoDeLectoraCadaFirma(3);
  const auto [titulo1, texto1] = textoDeLectoraCadaFirma(1);
  // An entry with empty texts and true is a close, so the list proves that each notice closes
  // before the next one opens.
  EXPECT_EQ(prueba::Indicaciones(),
            (std::vector<I>{{titulo3, texto3, false}, {"", "", true}, {titulo1, texto1, false},
                            {"", "", true}}));
  EXPECT_TRUE(texto3.starts_with(kLineaLectoraCadaFirma));
  EXPECT_NE(texto3.find("3 veces"), std::string::npos);
  EXPECT_EQ(texto1, kLineaLectoraCadaFirma);
}

using URIDeArranqueTest = ConBitacora;

TEST_F(URIDeArranqueTest, DevuelveElLinkSinCambiosOVacio) {
  EXPECT_EQ(URIDeArranque(), "");
  prueba::LinkDeArranque("kyvfirma://sign?fileid=1&id=abc ñ");
  EXPECT_EQ(URIDeArranque(), "kyvfirma://sign?fileid=1&id=abc ñ");
  // Each call asks for one wait of 2.0, including the first, which found no link.
  EXPECT_EQ(prueba::EsperasPedidas(), (std::vector<double>{2.0, 2.0}));
  EXPECT_TRUE(Lineas().empty());
}

using ProgressTest = ConBitacora;

TEST_F(ProgressTest, UnDocumentoOMenosEsSilencioso) {
  for (long n : {1L, 0L, -3L}) {
    auto p = NewProgress(n);
    // Even for zero or negative totals the caller gets an object, so it can call Update and Close
    // without a null check.
    ASSERT_NE(p, nullptr);
    p->Update(1);
    p->Update(1);
    p->Close();
  }
  EXPECT_TRUE(Lineas().empty());
  EXPECT_TRUE(prueba::LlamadasProgreso().empty());
}

TEST_F(ProgressTest, UnaLineaPorActualizacionHastaCerrar) {
  auto p = NewProgress(3);
  p->Update(1);
  p->Update(2);
  p->Close();
  // After Close an update is ignored: no "Firmando 3 de 3…" line may appear, and closing again
  // does nothing.
  p->Update(3);
  p->Close();
  EXPECT_EQ(Lineas(), (std::vector<std::string>{"Firmando 1 de 3…", "Firmando 2 de 3…"}));
  // The ellipsis is the single character U+2026.
  EXPECT_TRUE(Lineas()[0].ends_with("\xE2\x80\xA6"));
}

TEST_F(ProgressTest, LaVentanaSeAbreEnLaPrimeraActualizacionYSeCierraUnaVez) {
  using L = prueba::LlamadaProgreso;
  auto p = NewProgress(4);
  EXPECT_TRUE(prueba::LlamadasProgreso().empty());
  p->Update(1);
  p->Update(2);
  // The fraction comes from the number passed, not from how many updates came before: document 4
  // of 4 gives (4 - 1) / 4 = 0.75, although this is the third call.
  p->Update(4);
  p->Close();
  p->Close();
  p->Update(3);
  // Destroying a reporter that is already closed must not add a second Cerrar.
  p.reset();
  // The bar tells how many documents are already signed.
  EXPECT_EQ(prueba::LlamadasProgreso(),
            (std::vector<L>{{L::Abrir, kTituloProgreso, "Firmando 1 de 4…", 0},
                            {L::Actualizar, "", "Firmando 1 de 4…", 0},
                            {L::Actualizar, "", "Firmando 2 de 4…", 0.25},
                            {L::Actualizar, "", "Firmando 4 de 4…", 0.75},
                            {L::Cerrar, "", "", 0}}));
  EXPECT_EQ(Lineas(),
            (std::vector<std::string>{"Firmando 1 de 4…", "Firmando 2 de 4…", "Firmando 4 de 4…"}));
}

TEST_F(ProgressTest, SinCloseLaVentanaSeCierraAlIrseElInformador) {
  using L = prueba::LlamadaProgreso;
  // The temporary reporter dies at the end of this statement, so its destructor is what closes the
  // window.
  NewProgress(3)->Update(1);
  NewProgress(3)->Close();  // never shown, nothing to close
  const auto llamadas = prueba::LlamadasProgreso();
  // All three calls belong to the first reporter: open, update and close.
  ASSERT_EQ(llamadas.size(), 3u);
  EXPECT_EQ(llamadas.back().tipo, L::Cerrar);
}

TEST_F(ProgressTest, MostrarProgresoSoloLoguea) {
  // Called directly, it writes the same line as a reporter's update but opens no window.
  mostrarProgreso(7, 50);
  EXPECT_EQ(Lineas(), (std::vector<std::string>{"Firmando 7 de 50…"}));
  EXPECT_TRUE(prueba::LlamadasProgreso().empty());
}

}  // namespace
}  // namespace sellomar::ui
