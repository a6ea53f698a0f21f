// The PIN dialog's title and text, piece by piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "ui/ui.h"

namespace sellomar::ui {
namespace {

using namespace std::string_literals;

// The same title is expected for each PINDialogInfo tried below: the token, the retry and the
// number of documents only change the text.
const std::string kTitulo = "Sellomar — Firma digital con token físico";
// The end of the text for the server that Completo() sets; the two must name the same host. It
// opens with a blank line so that it can follow either the token's data or the batch section.
const std::string kCierre =
    "\n\nLAS FIRMAS VAN A ESTE SERVIDOR\nfirmador.nube.example"
    "\nSi no lo reconocés, no pongas el PIN: cancelá y avisá a sistemas.";

// sanitize removes NUL bytes wherever they are and then cuts spaces from the end, in that order:
// "abc   \0\0  \0" first becomes "abc" with five spaces and then "abc". Cutting first would stop
// at the last NUL. Only plain spaces are cut, so a final tab or line feed stays, as do spaces at
// the start.
TEST(Sanitize, QuitaNULYEspaciosFinales) {
  struct Caso {
    std::string entrada, salida;
  };
  // Entries that hold a NUL need the s suffix: built from a plain literal, the string would end at
  // the first NUL and the case would test nothing.
  const Caso casos[] = {
      {"", ""},
      {"abc", "abc"},
      {"ab\0c"s, "abc"},
      {"abc   \0\0  \0"s, "abc"},
      {"  abc", "  abc"},
      {"abc\t", "abc\t"},
      {"abc\t  ", "abc\t"},
      {"abc\n", "abc\n"},
      {"   ", ""},
      {"\0 \0"s, ""},
      {"a b", "a b"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(sanitize(c.entrada), c.salida) << testing::PrintToString(c.entrada);
  }
}

// Direction marks and the control U+009B come out as a visible backslash, "u" and four lower-case
// hex digits. Accented letters and the em dash pass unchanged, and so do bytes that are not valid
// UTF-8, such as a lone 0xFF.
TEST(Sanitize, MuestraComoEscapeLoQueReordenaOActua) {
  struct Caso {
    std::string entrada, salida;
  };
  // The last input is split into two literals because a hex escape takes every hex digit that
  // follows: "\x9b2J" would read the 2 as part of the number.
  const Caso casos[] = {
      {"Token \u202Efdp.exe", "Token \\u202efdp.exe"},
      {"\u2066a\u2069 \u200F", "\\u2066a\\u2069 \\u200f"},
      {"Ñandú — Güemes", "Ñandú — Güemes"},
      {"mal\xff\xc3", "mal\xff\xc3"},
      {"\xc2\x9b" "2J", "\\u009b2J"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(sanitize(c.entrada), c.salida) << testing::PrintToString(c.entrada);
  }
}

// The starting point for the other tests, which then change what they need. The serial number
// already begins with "CUIL", which is why the expected texts read "CUIL: CUIL 20123456789": the
// label is put in front without looking at the value.
PINDialogInfo Completo() {
  PINDialogInfo i;
  i.Label = "Mi Token";
  i.Manufacturer = "Fabricante SA";
  i.Subject = "PEREZ Juan";
  i.SerialNumber = "CUIL 20123456789";
  i.ValidUntil = "31/12/2027";
  i.servidor = "firmador.nube.example";
  return i;
}

// With nothing filled in, the token's line remains as a blank line and "CUIL: " keeps its label,
// while the expiry line disappears. An empty server is replaced by a sentence in parentheses, so
// the reader is still told that it is unknown.
TEST(TextoDelPIN, TodoVacioByteAByte) {
  const auto [titulo, texto] = textoDelPIN(PINDialogInfo{});
  EXPECT_EQ(titulo, kTitulo);
  EXPECT_EQ(texto,
            "TOKEN DETECTADO\n"
            "\nCUIL: "
            "\n\nLAS FIRMAS VAN A ESTE SERVIDOR\n"
            "(el link no dice a qué servidor)"
            "\nSi no lo reconocés, no pongas el PIN: cancelá y avisá a sistemas.");
}

// Each case starts from a full record, applies one adjustment and compares the whole text. The
// adjustments capture nothing, which is what lets a lambda be stored as a plain function pointer.
TEST(TextoDelPIN, Tabla) {
  struct Caso {
    const char* nombre;
    void (*ajustar)(PINDialogInfo&);
    std::string texto;
  };
  // The token's block, which most cases share. The order is fixed: retry notice, this block, batch
  // section, and then the server with its warning.
  const std::string base =
      "TOKEN DETECTADO\nMi Token  ·  Fabricante SA\nCUIL: CUIL 20123456789\nVálido hasta 31/12/2027";
  // A field is judged after cleaning, so a manufacturer of spaces and a NUL counts as absent and
  // takes its "  ·  " separator with it; an empty label leaves the separator in place. The tab
  // that sanitize keeps is shown as \x09, so the dialog's text escapes controls in a further step.
  // The batch section starts at 2 documents: 1, 0 and negative counts add nothing.
  const Caso casos[] = {
      {"completo", [](PINDialogInfo&) {}, base + kCierre},
      {"sujeto no se muestra", [](PINDialogInfo& i) { i.Subject = "OTRO NOMBRE"; }, base + kCierre},
      {"sin fabricante", [](PINDialogInfo& i) { i.Manufacturer = ""; },
       "TOKEN DETECTADO\nMi Token\nCUIL: CUIL 20123456789\nVálido hasta 31/12/2027" + kCierre},
      {"fabricante solo espacios y NUL", [](PINDialogInfo& i) { i.Manufacturer = " \0 "s; },
       "TOKEN DETECTADO\nMi Token\nCUIL: CUIL 20123456789\nVálido hasta 31/12/2027" + kCierre},
      {"sin vencimiento", [](PINDialogInfo& i) { i.ValidUntil = "  "; },
       "TOKEN DETECTADO\nMi Token  ·  Fabricante SA\nCUIL: CUIL 20123456789" + kCierre},
      {"sin serie: la etiqueta CUIL queda", [](PINDialogInfo& i) { i.SerialNumber = ""; },
       "TOKEN DETECTADO\nMi Token  ·  Fabricante SA\nCUIL: \nVálido hasta 31/12/2027" + kCierre},
      {"etiqueta vacía: su línea queda", [](PINDialogInfo& i) { i.Label = ""; },
       "TOKEN DETECTADO\n  ·  Fabricante SA\nCUIL: CUIL 20123456789\nVálido hasta 31/12/2027" +
           kCierre},
      {"etiqueta con relleno de espacios y NUL",
       [](PINDialogInfo& i) { i.Label = "Mi Token   \0\0 \0"s; }, base + kCierre},
      {"NUL dentro de la etiqueta", [](PINDialogInfo& i) { i.Label = "Mi \0Token"s; },
       base + kCierre},
      {"tabulador final se queda, a la vista", [](PINDialogInfo& i) { i.Label = "Mi Token\t"; },
       "TOKEN DETECTADO\nMi Token\\x09  ·  Fabricante SA\nCUIL: CUIL 20123456789\nVálido hasta "
       "31/12/2027" +
           kCierre},
      {"servidor con espacios finales", [](PINDialogInfo& i) { i.servidor = "firmador.nube.example  "; },
       base + kCierre},
      {"servidor solo espacios",
       [](PINDialogInfo& i) { i.servidor = "    "; },
       base +
           "\n\nLAS FIRMAS VAN A ESTE SERVIDOR\n(el link no dice a qué servidor)"
           "\nSi no lo reconocés, no pongas el PIN: cancelá y avisá a sistemas."},
      {"reintento", [](PINDialogInfo& i) { i.retry = true; },
       "PIN INCORRECTO. Intentá de nuevo.\n\n" + base + kCierre},
      {"reintento, último intento",
       [](PINDialogInfo& i) {
         // The warning about remaining attempts needs both fields. With retry alone only the first
         // line appears, and with quedan alone nothing does, as the case "sin reintento no se
         // avisa" shows.
         i.retry = true;
         i.quedan = IntentosRestantes::Ultimo;
       },
       "PIN INCORRECTO. Intentá de nuevo.\nAtención: si el próximo PIN es incorrecto, el token se "
       "bloquea.\n\n" +
           base + kCierre},
      {"reintento, pocos intentos",
       [](PINDialogInfo& i) {
         i.retry = true;
         i.quedan = IntentosRestantes::Pocos;
       },
       "PIN INCORRECTO. Intentá de nuevo.\nAtención: este token cuenta los PIN incorrectos y se "
       "bloquea cuando se agotan los intentos.\n\n" +
           base + kCierre},
      {"sin reintento no se avisa", [](PINDialogInfo& i) { i.quedan = IntentosRestantes::Ultimo; },
       base + kCierre},
      {"0 documentos", [](PINDialogInfo& i) { i.documentos = 0; }, base + kCierre},
      {"1 documento", [](PINDialogInfo& i) { i.documentos = 1; }, base + kCierre},
      {"negativo", [](PINDialogInfo& i) { i.documentos = -5; }, base + kCierre},
      {"2 documentos", [](PINDialogInfo& i) { i.documentos = 2; },
       base +
           "\n\nFIRMA EN TANDA\nVas a firmar 2 documentos\n"
           "Con un solo PIN. Si alguno falla, no queda ninguno firmado." +
           kCierre},
      {"50 documentos y reintento",
       [](PINDialogInfo& i) {
         // Both additions at once: the notice goes above the token's block and the batch section
         // below it.
         i.documentos = 50;
         i.retry = true;
       },
       "PIN INCORRECTO. Intentá de nuevo.\n\n" + base +
           "\n\nFIRMA EN TANDA\nVas a firmar 50 documentos\n"
           "Con un solo PIN. Si alguno falla, no queda ninguno firmado." +
           kCierre},
      {"miles sin separador", [](PINDialogInfo& i) { i.documentos = 12345; },
       base +
           "\n\nFIRMA EN TANDA\nVas a firmar 12345 documentos\n"
           "Con un solo PIN. Si alguno falla, no queda ninguno firmado." +
           kCierre},
  };
  for (const auto& c : casos) {
    PINDialogInfo info = Completo();
    c.ajustar(info);
    const auto [titulo, texto] = textoDelPIN(info);
    EXPECT_EQ(titulo, kTitulo) << c.nombre;
    EXPECT_EQ(texto, c.texto) << c.nombre;
  }
}

// What the token and the server say fills one line each: a line feed or
// another control cannot push the server's name, the field or the buttons
// away, nor fake a heading of the dialog.
TEST(TextoDelPIN, LosCamposDelTokenYDelServidorQuedanEnUnaLinea) {
  // The hostile value starts like a real serial number, adds 40 line feeds to push the rest out of
  // view, and ends with a copy of the dialog's own heading over another server's name.
  std::string falso = "20123456789";
  for (int k = 0; k < 40; ++k) falso += "\n";
  falso += "LAS FIRMAS VAN A ESTE SERVIDOR\nfirmador.oficial.example\n";
  struct Caso {
    const char* nombre;
    void (*ajustar)(PINDialogInfo&, const std::string&);
    const char* visible;  // how the field's first controls show
  };
  // Five cases put the same value in a different field each. The last ignores it and tries a
  // carriage return, an escape sequence and a direction mark, to show that each takes its own
  // visible form.
  const Caso casos[] = {
      {"serie", [](PINDialogInfo& i, const std::string& f) { i.SerialNumber = f; }, "\\x0a\\x0a"},
      {"etiqueta", [](PINDialogInfo& i, const std::string& f) { i.Label = f; }, "\\x0a\\x0a"},
      {"fabricante", [](PINDialogInfo& i, const std::string& f) { i.Manufacturer = f; },
       "\\x0a\\x0a"},
      {"vencimiento", [](PINDialogInfo& i, const std::string& f) { i.ValidUntil = f; }, "\\x0a\\x0a"},
      {"servidor", [](PINDialogInfo& i, const std::string& f) { i.servidor = f; }, "\\x0a\\x0a"},
      {"retorno y escape",
       [](PINDialogInfo& i, const std::string&) { i.SerialNumber = "2012\r\x1b[2J\u202e"; },
       "2012\\x0d\\x1b[2J\\u202e"},
  };
  for (const auto& c : casos) {
    PINDialogInfo info = Completo();
    info.retry = true;
    info.documentos = 3;
    // The clean text comes from the same record, with the same retry and document count, just
    // before the field is changed. Any difference in the number of lines can then only come from
    // that field.
    const auto [titulo1, limpio] = textoDelPIN(info);
    c.ajustar(info, falso);
    const auto [titulo2, texto] = textoDelPIN(info);
    // As many lines as with clean fields, the heading once, nothing acting.
    EXPECT_EQ(std::count(texto.begin(), texto.end(), '\n'),
              std::count(limpio.begin(), limpio.end(), '\n'))
        << c.nombre << "\n" << texto;
    // The line feeds on both sides are part of the search. In the forged copy they have become
    // visible escapes, so it does not match, and the first and last match are the same one.
    const std::string encabezado = "\nLAS FIRMAS VAN A ESTE SERVIDOR\n";
    EXPECT_EQ(texto.find(encabezado), texto.rfind(encabezado)) << c.nombre;
    EXPECT_NE(texto.find(c.visible), std::string::npos) << c.nombre << "\n" << texto;
    for (const char ch : texto) {
      // The cast matters where char is signed: the bytes of accented letters would be negative
      // there and would fail the comparison with 0x20.
      EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << c.nombre;
    }
    // The protocol's own lines stay lines.
    EXPECT_TRUE(texto.starts_with("PIN INCORRECTO. Intentá de nuevo.\n\nTOKEN DETECTADO\n"))
        << c.nombre;
  }
}

TEST(TextoDelPIN, CaracteresEspecialesExactos) {
  const auto [titulo, texto] = textoDelPIN(Completo());
  // The em dash (U+2014) and the middle dot (U+00B7) as UTF-8.
  EXPECT_NE(titulo.find("\xE2\x80\x94"), std::string::npos);
  EXPECT_NE(texto.find("  \xC2\xB7  "), std::string::npos);
  // The text ends with its last sentence, with no line feed after it.
  EXPECT_NE(texto.back(), '\n');
}

}  // namespace
}  // namespace sellomar::ui
