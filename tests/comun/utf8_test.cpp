#include <gtest/gtest.h>

#include <string>

#include "comun/utf8.h"

namespace sellomar::utf8 {
namespace {

TEST(Recorte, BlancosAsciiYUnicode) {
  EXPECT_EQ(RecortarBlancos(" \t\n\v\f\rOK\r\n "), "OK");
  // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
  const std::string unicode =
      "\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
      "\xE2\x81\x9F\xE3\x80\x80";
  EXPECT_EQ(RecortarBlancos(unicode + "PENDING" + unicode), "PENDING");
  EXPECT_EQ(RecortarBlancos(unicode), "");
  // Not white space: U+200B, a lone 0x85 byte, a lone 0xA0 byte.
  EXPECT_EQ(RecortarBlancos("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(RecortarBlancos("\x85x\xA0"), "\x85x\xA0");
  EXPECT_EQ(RecortarBlancos(" a b "), "a b");
  EXPECT_EQ(RecortarBlancos(""), "");
}

TEST(UTF8, DecodificaYRechaza) {
  EXPECT_EQ(Decodificar("ñ", 0).valor, U'ñ');
  EXPECT_EQ(Decodificar("ñ", 0).largo, 2u);
  EXPECT_FALSE(Decodificar("\xC0\x80", 0).valida);      // overlong
  EXPECT_FALSE(Decodificar("\xED\xA0\x80", 0).valida);  // surrogate
  EXPECT_FALSE(Decodificar("\xE2\x80", 0).valida);      // truncated
  EXPECT_EQ(DecodificarUltima("a—").valor, U'—');
}

}  // namespace
}  // namespace sellomar::utf8
