/*
 * Checks Base64 encoding and decoding under both alphabets, with and without padding. Encoding is
 * compared with literal texts, while decoding runs through a table whose rows say whether the
 * input is accepted and which bytes must come back. The padding flag is strict both ways: a
 * missing "=" fails when it is set, and a present one fails when it is not.
 */
#include <gtest/gtest.h>

#include "comun/base64.h"

namespace sellomar::base64 {
namespace {

TEST(Base64, CodificaLasCuatroVariantes) {
  const std::string datos = "\xfb\xff\x01";  // uses 62 and 63
  // The bytes fb ff 01 split into the six-bit values 62, 63, 60 and 1, so only the first two
  // digits differ between alphabets.
  EXPECT_EQ(Codificar(datos, Alfabeto::Estandar, true), "+/8B");
  EXPECT_EQ(Codificar(datos, Alfabeto::URL, false), "-_8B");
  EXPECT_EQ(Codificar(std::string("a"), Alfabeto::Estandar, true), "YQ==");
  EXPECT_EQ(Codificar(std::string("a"), Alfabeto::URL, false), "YQ");
  EXPECT_EQ(Codificar(std::string("ab"), Alfabeto::Estandar, true), "YWI=");
  EXPECT_EQ(Codificar(std::string(""), Alfabeto::Estandar, true), "");
}

TEST(Base64, DecodificaYRechaza) {
  struct Caso {
    std::string texto;
    Alfabeto a;
    bool relleno;
    bool ok;
    std::string esperado;
  } casos[] = {
      {"YWI=", Alfabeto::Estandar, true, true, "ab"},
      {"YW\r\nI=", Alfabeto::Estandar, true, true, "ab"},  // line breaks skipped
      {"YWI", Alfabeto::Estandar, true, false, ""},        // padding missing
      {"YWI", Alfabeto::Estandar, false, true, "ab"},
      {"YWI=", Alfabeto::Estandar, false, false, ""},      // "=" refused unpadded
      {"-_8B", Alfabeto::Estandar, true, false, ""},
      {"-_8B", Alfabeto::URL, false, true, "\xfb\xff\x01"},
      {"+/8B", Alfabeto::URL, true, false, ""},
      {"YW I=", Alfabeto::Estandar, true, false, ""},      // space is not skipped
      {"Y", Alfabeto::Estandar, false, false, ""},
      {"YR==", Alfabeto::Estandar, true, true, "a"},       // leftover bits ignored
      {"YQ===", Alfabeto::Estandar, true, false, ""},
      {"====", Alfabeto::Estandar, true, false, ""},
      {"", Alfabeto::Estandar, true, true, ""},
  };
  for (const auto& c : casos) {
    auto r = Decodificar(c.texto, c.a, c.relleno);
    EXPECT_EQ(r.has_value(), c.ok) << c.texto;
    // Only a row that should decode and did is compared, so an empty result is never dereferenced.
    if (r && c.ok) {
      EXPECT_EQ(TextoDe(*r), c.esperado) << c.texto;
    }
  }
}

}  // namespace
}  // namespace sellomar::base64
