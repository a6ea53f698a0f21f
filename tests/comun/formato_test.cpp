/*
 * Checks the helpers that turn values into readable text: quoted strings, bracketed lists,
 * durations, octal and hexadecimal. The quoting and duration tests are tables of input and exact
 * output, and the others compare literals directly.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "comun/formato.h"

namespace sellomar {
namespace {

using namespace std::chrono_literals;

TEST(Formato, Citar) {
  struct Caso {
    std::string entrada, esperado;
  } casos[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"línea\nnueva\ttab\r", R"("línea\nnueva\ttab\r")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"ñandú — ok", R"("ñandú — ok")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"a\xc3", R"("a\xc3")"},                 // truncated sequence
      {"\xe2\x80\xa8", R"("\u2028")"},         // line separator
      {"\xc2\x85", R"("\u0085")"},             // C1 control
      {"\u202e\u2066\u061c", R"("\u202e\u2066\u061c")"},  // bidi controls
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},   // encoded surrogate is invalid
      {"sign:443", R"("sign:443")"},
  };
  for (const auto& c : casos) EXPECT_EQ(Citar(c.entrada), c.esperado) << c.esperado;
}

TEST(Formato, Lista) {
  EXPECT_EQ(Lista({}), "[]");
  EXPECT_EQ(Lista({"a"}), "[a]");
  EXPECT_EQ(Lista({"a", "b", "c"}), "[a b c]");
}

// From one second up, hours, minutes and seconds are split and lower zeros kept: 3600s gives
// 1h0m0s. Below that a single unit is used, with trailing decimal zeros dropped: 1250us gives
// 1.25ms.
TEST(Formato, Duracion) {
  struct Caso {
    std::chrono::nanoseconds d;
    const char* esperado;
  } casos[] = {
      {0ns, "0s"},          {120s, "2m0s"},      {1500ms, "1.5s"},     {500ms, "500ms"},
      {2s, "2s"},           {1687500us, "1.6875s"}, {3600s, "1h0m0s"}, {3661s, "1h1m1s"},
      {90s, "1m30s"},       {1us, "1µs"},        {15ns, "15ns"},       {-2s, "-2s"},
      {300ms, "300ms"},     {1250us, "1.25ms"},
  };
  for (const auto& c : casos) EXPECT_EQ(Duracion(c.d), c.esperado) << c.esperado;
}

TEST(Formato, OctalYHex) {
  EXPECT_EQ(Octal(0775), "775");
  EXPECT_EQ(Octal(0664), "664");
  EXPECT_EQ(Octal(0), "0");
  EXPECT_EQ(Hex(std::string("\x01\xab\xff", 3)), "01abff");
}

}  // namespace
}  // namespace sellomar
