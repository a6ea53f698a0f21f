// What outside text looks like once it is written to a terminal or the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "comun/escape.h"
#include "comun/log.h"
#include "comun/utf8.h"

namespace sellomar {
namespace {

using namespace std::string_literals;

TEST(TextoVisible, ControlesComoEscapes) {
  struct Caso {
    std::string entrada;
    bool saltos;
    std::string salida;
  };
  const Caso casos[] = {
      {"", false, ""},
      {"Firma OK — ñandú \\ \"x\"", false, "Firma OK — ñandú \\ \"x\""},
      {"\x1b[2J\x1b]0;titulo\x07", false, "\\x1b[2J\\x1b]0;titulo\\x07"},
      {"a\nb\r\tc", false, "a\\x0ab\\x0d\\x09c"},
      {"a\nb\r\tc", true, "a\nb\\x0d\\x09c"},
      {"\0\x7f"s, true, "\\x00\\x7f"},
      // C1 controls, CSI and NEL among them.
      {"\xc2\x9b" "2J\xc2\x85", true, "\\u009b2J\\u0085"},
      // Bidi embeddings, overrides, isolates and marks; the line separators.
      {"\u202a\u202b\u202c\u202d\u202e|\u2066\u2067\u2068\u2069|\u200e\u200f\u061c|\u2028\u2029",
       false,
       "\\u202a\\u202b\\u202c\\u202d\\u202e|\\u2066\\u2067\\u2068\\u2069|\\u200e\\u200f\\u061c|"
       "\\u2028\\u2029"},
      // Bytes that are not UTF-8: lone continuation, cut sequence, overlong,
      // surrogate.
      {"\x80z\xe2\x82z\xc0\xafz\xed\xa0\x80", false,
       "\\x80z\\xe2\\x82z\\xc0\\xafz\\xed\\xa0\\x80"},
      {"\U0001F600\u00a0", false, "\U0001F600\u00a0"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(TextoVisible(c.entrada, c.saltos), c.salida) << testing::PrintToString(c.entrada);
  }
}

// Every line of what the logger wrote, with the date of each entry checked.
std::vector<std::string> LineasEscritas(const std::vector<std::string>& entradas) {
  int tubo[2];
  if (pipe(tubo) != 0) return {};
  log::UsarDescriptor(tubo[1]);
  for (const auto& e : entradas) log::Escribir(e);
  log::UsarDescriptor(STDERR_FILENO);
  close(tubo[1]);
  std::string todo;
  char buf[4096];
  for (ssize_t n; (n = read(tubo[0], buf, sizeof buf)) > 0;) {
    todo.append(buf, static_cast<size_t>(n));
  }
  close(tubo[0]);
  std::vector<std::string> lineas;
  for (size_t i = 0; i < todo.size();) {
    const size_t fin = todo.find('\n', i);
    lineas.push_back(todo.substr(i, fin - i));
    i = fin == std::string::npos ? todo.size() : fin + 1;
  }
  return lineas;
}

TEST(Log, UnaEntradaNoPuedeFingirOtra) {
  // A link's keystore, once decoded, carrying a dated line and escape sequences.
  const std::string forjada =
      "fileid=1 session=2 keystore=x\n2026/01/01 00:00:00 Firma enviada\x1b[2K\r"
      "\xc2\x9b" "1A\u202e\n";
  const auto lineas = LineasEscritas({forjada, "segunda\n", "tercera\n\n"});
  const std::regex fecha(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> entradas;
  for (const auto& l : lineas) {
    for (size_t i = 0; i < l.size(); i += utf8::Decodificar(l, i).largo) {
      ASSERT_TRUE(utf8::Decodificar(l, i).valida) << testing::PrintToString(l);
    }
    for (char c : l) {
      const auto b = static_cast<unsigned char>(c);
      EXPECT_FALSE((b < 0x20 && c != '\t') || b == 0x7f) << testing::PrintToString(l);
    }
    if (std::regex_search(l, fecha)) {
      entradas.push_back(l.substr(20));
    } else {
      EXPECT_TRUE(l.starts_with('\t')) << l;
    }
  }
  EXPECT_EQ(entradas,
            (std::vector<std::string>{"fileid=1 session=2 keystore=x", "segunda", "tercera"}));
  ASSERT_EQ(lineas.size(), 5u);
  EXPECT_EQ(lineas[1], "\t2026/01/01 00:00:00 Firma enviada\\x1b[2K\\x0d\\u009b1A\\u202e");
  EXPECT_EQ(lineas[4], "\t");
}

}  // namespace
}  // namespace sellomar
