#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url.h"

namespace sellomar::uri {
namespace {

TEST(PartirURL, Componentes) {
  auto u = PartirURL("HTTPS://Usuario:cl%41ve@Host.Example:8443/a/b%20c?q=%zz&r#Frag%20");
  ASSERT_TRUE(u) << u.error().mensaje();
  EXPECT_EQ(u->esquema, "https");
  EXPECT_TRUE(u->conAutoridad);
  EXPECT_EQ(u->usuario, "Usuario:cl%41ve");
  EXPECT_EQ(u->hostPuerto, "Host.Example:8443");
  EXPECT_EQ(u->host, "Host.Example");
  EXPECT_EQ(u->puerto, "8443");
  EXPECT_EQ(u->ruta, "/a/b%20c");
  EXPECT_EQ(u->consulta, "q=%zz&r");  // the query is judged when decoded
  EXPECT_EQ(u->fragmento, "Frag%20");
}

TEST(PartirURL, Aceptadas) {
  struct Caso {
    std::string texto;
    std::string esquema;
    std::string hostPuerto;
    std::string host;
    std::string ruta;
    std::string consulta;
  } casos[] = {
      {"https://h", "https", "h", "h", "", ""},
      {"https://h:", "https", "h:", "h", "", ""},
      {"https://h?x/y", "https", "h", "h", "", "x/y"},
      {"https://h#x/y", "https", "h", "h", "", ""},
      {"https://", "https", "", "", "", ""},
      {"https:///p", "https", "", "", "/p", ""},
      {"https:h/p", "https", "", "", "h/p", ""},
      {"//h/p", "", "h", "h", "/p", ""},
      {"rt", "", "", "", "rt", ""},
      {"a/b:c", "", "", "", "a/b:c", ""},
      {"https://[::1]:8443/p", "https", "[::1]:8443", "::1", "/p", ""},
      {"https://[::ffff:1.2.3.4]/", "https", "[::ffff:1.2.3.4]", "::ffff:1.2.3.4", "/", ""},
      {"https://m\xC3\xBCnchen.example/", "https", "m\xC3\xBCnchen.example",
       "m\xC3\xBCnchen.example", "/", ""},
      {"https://a-b_c~d.e!$&'()*+,;=/", "https", "a-b_c~d.e!$&'()*+,;=", "a-b_c~d.e!$&'()*+,;=",
       "/", ""},
      {"svn+ssh.1-x://h", "svn+ssh.1-x", "h", "h", "", ""},
      {"https://h:65535", "https", "h:65535", "h", "", ""},
      {"https://h/a\\b", "https", "h", "h", "/a\\b", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    auto u = PartirURL(c.texto);
    ASSERT_TRUE(u) << u.error().mensaje();
    EXPECT_EQ(u->esquema, c.esquema);
    EXPECT_EQ(u->hostPuerto, c.hostPuerto);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->ruta, c.ruta);
    EXPECT_EQ(u->consulta, c.consulta);
  }
}

TEST(PartirURL, Rechazadas) {
  struct Caso {
    std::string texto;
    std::string mensaje;
  } casos[] = {
      {"https://h/a b", "la URL tiene un espacio"},
      {"https://h\t/", "la URL tiene un carácter de control"},
      {std::string("https://h/\0", 11), "la URL tiene un carácter de control"},
      {"https://h/\x7f", "la URL tiene un carácter de control"},
      {"://h", "falta el esquema"},
      {"1https://h", "esquema inválido: \"1https\""},
      {"ht_tp://h", "esquema inválido: \"ht_tp\""},
      {"ht\xC3\xA9://h", "esquema inválido: \"ht\xC3\xA9\""},
      {"https://a@b@h/", "datos de usuario inválidos en \"a@b@h\""},
      {"https://a\\b@h/", "datos de usuario inválidos en \"a\\\\b@h\""},
      {"https://a%zz@h/", "datos de usuario inválidos en \"a%zz@h\""},
      {"https://ex%61mple.com/", "carácter inválido en el host \"ex%61mple.com\""},
      {"https://h\\x.example/", "carácter inválido en el host \"h\\\\x.example\""},
      {"https://h<x/", "carácter inválido en el host \"h<x\""},
      {"https://h]/", "carácter inválido en el host \"h]\""},
      {"https://a[::1]/", "carácter inválido en el host \"a[::1]\""},
      {"https://[::1/", "falta ']' en el host \"[::1\""},
      {"https://[::1]x/", "puerto inválido \"x\" después del host"},
      {"https://[fe80::1%25eth0]/", "dirección IPv6 inválida: \"[fe80::1%25eth0]\""},
      {"https://[v1.x]/", "dirección IPv6 inválida: \"[v1.x]\""},
      {"http://[127.0.0.1]:8443/", "dirección IPv6 inválida: \"[127.0.0.1]:8443\""},
      {"https://[]/", "dirección IPv6 inválida: \"[]\""},
      {"https://[1:2]/", "dirección IPv6 inválida: \"[1:2]\""},
      {"https://[localhost]/", "dirección IPv6 inválida: \"[localhost]\""},
      {"https://h:8a/", "puerto inválido: \"8a\""},
      {"https://h:-1/", "puerto inválido: \"-1\""},
      {"https://h:65536/", "puerto fuera de rango: \"65536\""},
      {"https://h:99999999999999999999/", "puerto fuera de rango: \"99999999999999999999\""},
      {"https://h/%zz", "escape inválido en la ruta \"/%zz\""},
      {"https://h/%4", "escape inválido en la ruta \"/%4\""},
      {"https://h/#%z", "escape inválido en el fragmento \"%z\""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.texto);
    auto u = PartirURL(c.texto);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().mensaje(), c.mensaje);
  }
}

TEST(PrimerosValores, Reglas) {
  auto v = PrimerosValores("a=1&a=2&&b&c=x;y&d=%zz&d=ok&%zz=1&e=a=b&f=%41+%42");
  EXPECT_EQ(v.at("a"), "1");
  EXPECT_EQ(v.at("b"), "");
  EXPECT_FALSE(v.contains("c"));
  EXPECT_EQ(v.at("d"), "ok");
  EXPECT_EQ(v.at("e"), "a=b");
  EXPECT_EQ(v.at("f"), "A B");
  EXPECT_EQ(v.size(), 5u);
  EXPECT_TRUE(PrimerosValores("").empty());
  EXPECT_TRUE(PrimerosValores("&&&").empty());
}

TEST(PrimerosValores, MasDeDiezMilPiezasNoSeDecodifica) {
  std::string q = "a=1";
  for (int i = 1; i < 10000; ++i) q += "&";
  EXPECT_EQ(PrimerosValores(q).size(), 1u);  // exactly 10,000 pieces
  q += "&";
  EXPECT_TRUE(PrimerosValores(q).empty());
}

}  // namespace
}  // namespace sellomar::uri
