// The form and the version stamp.
#include <gtest/gtest.h>

#include "formulario.h"
#include "storage/client.h"

namespace sellomar::storage {
namespace {

TEST(Formulario, CamposEnOrdenDeNombreYEscapados) {
  EXPECT_EQ(codificarFormulario({{"op", "put"}, {"v", "1_0"}, {"id", "abc"}, {"dat", "CANCEL"}}),
            "dat=CANCEL&id=abc&op=put&v=1_0");
  EXPECT_EQ(codificarFormulario({{"op", "get"}, {"v", "1_0"}, {"id", "x"}}), "id=x&op=get&v=1_0");
  EXPECT_TRUE(codificarFormulario({{"dat", "CERT:AB-_c"}}).starts_with("dat=CERT%3AAB-_c"));
}

TEST(Formulario, Escapado) {
  struct Caso {
    std::string valor, esperado;
  };
  const Caso casos[] = {
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"+/=&%", "%2B%2F%3D%26%25"},
      {"ñ", "%C3%B1"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
      {"\r\n", "%0D%0A"},
      {"", ""},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(codificarFormulario({{"k", c.valor}}), "k=" + c.esperado) << c.valor;
  }
}

// Every request leaves with both version headers, replacing earlier values.
TEST(AgregaLaVersion, SellaAmbosHeadersReemplazando) {
  PeticionHTTP visto;
  agregaLaVersion t{[&](const PeticionHTTP& p) -> Resultado<RespuestaHTTP> {
    visto = p;
    RespuestaHTTP r;
    r.estado = 204;
    return r;
  }};
  PeticionHTTP p;
  p.headers = {{"user-agent", "Otro/9"}, {"X-SELLOMAR-VERSION", "0.1"}, {"Accept", "*/*"}};
  auto r = t.RoundTrip(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->estado, 204);
  int ua = 0, ver = 0;
  for (const auto& [n, v] : visto.headers) {
    if (n == "User-Agent") {
      ++ua;
      EXPECT_EQ(v, "Sellomar/1.8.0");
    }
    if (n == "X-Sellomar-Version") {
      ++ver;
      EXPECT_EQ(v, "1.8.0");
    }
    EXPECT_NE(n, "user-agent");
    EXPECT_NE(n, "X-SELLOMAR-VERSION");
  }
  EXPECT_EQ(ua, 1);
  EXPECT_EQ(ver, 1);
  EXPECT_EQ(visto.headers.front().first, "Accept");
}

}  // namespace
}  // namespace sellomar::storage
