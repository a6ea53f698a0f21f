/*
 * Checks the text helpers for query unescaping, hexadecimal digits and caseless comparison. The
 * hexadecimal writer and reader are also run against each other, so they must agree on every
 * digit.
 */
#include "comun/texto.h"

#include <gtest/gtest.h>

#include <string>

namespace sellomar::texto {
namespace {

TEST(DesescaparConsulta, Escapes) {
  EXPECT_EQ(DesescaparConsulta("a+b%2Bc%2fd%C3%B1").value(), "a b+c/dñ");
  EXPECT_EQ(DesescaparConsulta("a+b%20c%2Bd"), "a b c+d");
  EXPECT_EQ(DesescaparConsulta("dig%65st"), "digest");
  EXPECT_EQ(DesescaparConsulta("%c3%B1"), "ñ");
  EXPECT_EQ(DesescaparConsulta("").value(), "");
  // The expected value is built by length, since a "\0" literal converted to a string would be
  // empty.
  EXPECT_EQ(DesescaparConsulta("%00").value(), std::string(1, '\0'));
  for (const char* malo : {"%", "%4", "%zz", "a%g1", "%%41", "100%"}) {
    EXPECT_FALSE(DesescaparConsulta(malo)) << malo;
  }
}

TEST(Hex, DigitosEnAmbasCajas) {
  std::string s;
  for (int b : {0x00, 0x0f, 0xa5, 0xff}) AgregarHex(s, static_cast<unsigned char>(b));
  EXPECT_EQ(s, "000fa5ff");
  s.clear();
  for (int b : {0x3c, 0xab}) AgregarHex(s, static_cast<unsigned char>(b), Caja::Mayusculas);
  EXPECT_EQ(s, "3CAB");
  for (int v = 0; v < 16; ++v) {
    std::string d;
    AgregarHex(d, static_cast<unsigned char>(v));
    // Values below 16 are written as "0" plus one digit, so d[1] is the digit that carries v.
    EXPECT_EQ(ValorHex(d[1]), v) << d;
  }
  EXPECT_EQ(ValorHex('F'), 15);
  // Most of these sit right beside the ranges 0-9, A-F and a-f, where an off-by-one bound would
  // show.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(ValorHex(c), -1) << c;
}

TEST(IgualesSinCaja, SoloLetrasASCII) {
  EXPECT_TRUE(IgualesSinCaja("Content-Type", "content-TYPE"));
  EXPECT_TRUE(IgualesSinCaja("", ""));
  EXPECT_FALSE(IgualesSinCaja("utf-8", "utf-80"));
  EXPECT_FALSE(IgualesSinCaja("utf-8", "utf_8"));
  EXPECT_FALSE(IgualesSinCaja("ñ", "Ñ"));
}

}  // namespace
}  // namespace sellomar::texto
