#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comun/error.h"
#include "uri/parse.h"
#include "uri/comun.h"

namespace sellomar::uri {
namespace {

using prueba::ConHost;

// The "{H}" marks must still go through ConHost. It begins with "&" because it always follows
// another parameter.
const char kServlets[] = "&rtservlet=https://{H}/rt&stservlet=https://{H}/st";

// The extra text goes at the end, after the required parameters, and the host is filled in there
// too.
std::string LinkFirma(const std::string& extra = "") {
  return ConHost("kyvfirma://sign?fileid=abc123&id=Sesion1" + std::string(kServlets) + extra);
}

class ParseTest : public prueba::ConListaLimpia {};

// Only the link goes through ConHost in the loop; a message that names the authorized host has to
// call it in the table itself.
struct CasoFallo {
  const char* nombre;
  std::string link;  // "{H}" stands for an authorized host
  std::string mensaje;
};

std::string NoAutorizado(const std::string& host, const std::string& nombre) {
  return "el servidor \"" + host + "\" no está autorizado en esta versión del Sellomar (" + nombre +
         "). Si es el servidor de tu municipio, hace falta una versión que lo incluya; si no lo "
         "reconocés, NO firmes: cancelá y avisá a sistemas";
}

// The cases also fix the order of the checks: prefix, URL syntax, operation, its fileid or
// manifest, session id, rtservlet and last stservlet. Within a servlet, a missing value comes
// first, then an invalid URL, then the HTTPS rule and then the list, so plain http to an
// authorized host is reported as not being HTTPS.
TEST_F(ParseTest, CadaFalloDaSuMensaje) {
  const std::string sv = kServlets;
  const std::vector<CasoFallo> casos = {
      {"otro esquema", "https://sign?fileid=a&id=b" + sv,
       "scheme inválido, se esperaba kyvfirma://"},
      {"esquema en mayúsculas", "KYVFIRMA://sign?fileid=a&id=b" + sv,
       "scheme inválido, se esperaba kyvfirma://"},
      {"prefijo sin la última barra", "kyvfirma:/", "scheme inválido, se esperaba kyvfirma://"},
      {"vacío", "", "scheme inválido, se esperaba kyvfirma://"},
      {"espacio", "kyvfirma://sign?fileid=a b&id=b" + sv, "URI malformada: la URL tiene un espacio"},
      {"carácter de control", "kyvfirma://sign?fileid=ab\n&id=b" + sv,
       "URI malformada: la URL tiene un carácter de control"},
      {"IPv6 sin cerrar", "kyvfirma://[::1?fileid=a", "URI malformada: falta ']' en el host \"[::1\""},
      {"puerto no numérico", "kyvfirma://sign:x?fileid=a",
       "URI malformada: puerto inválido: \"x\""},
      {"solo el prefijo", "kyvfirma://", "falta parámetro 'fileid'"},
      {"nada antes del ?", "kyvfirma://?id=b" + sv, "falta parámetro 'fileid'"},
      {"sign solo con manifest", "kyvfirma://sign?manifest=M1&id=b" + sv,
       "falta parámetro 'fileid'"},
      {"fileid con guion", "kyvfirma://sign?fileid=ab-c&id=b" + sv,
       "fileid debe ser alfanumérico puro (sin guiones ni puntos): \"ab-c\""},
      {"fileid con + es un espacio", "kyvfirma://sign?fileid=ab+c&id=b" + sv,
       "fileid debe ser alfanumérico puro (sin guiones ni puntos): \"ab c\""},
      {"fileid no ASCII", "kyvfirma://sign?fileid=a%C3%B1o&id=b" + sv,
       "fileid debe ser alfanumérico puro (sin guiones ni puntos): \"año\""},
      {"batch sin manifest", "kyvfirma://batch?fileid=a&id=b" + sv, "falta parámetro 'manifest'"},
      {"manifest con punto", "kyvfirma://batch?manifest=m.1&id=b" + sv,
       "manifest debe ser alfanumérico puro: \"m.1\""},
      {"SIGN en mayúsculas", "kyvfirma://SIGN?fileid=a&id=b" + sv,
       "operación desconocida: \"SIGN\" (se esperaba sign o batch)"},
      {"sign con puerto", "kyvfirma://sign:443?fileid=a&id=b" + sv,
       "operación desconocida: \"sign:443\" (se esperaba sign o batch)"},
      {"operación con ruta", "kyvfirma://firmar/x?fileid=a",
       "operación desconocida: \"firmar\" (se esperaba sign o batch)"},
      {"sin id", "kyvfirma://sign?fileid=a" + sv, "falta parámetro 'id'"},
      {"id con guion bajo", "kyvfirma://sign?fileid=a&id=a_b" + sv,
       "id debe ser alfanumérico puro: \"a_b\""},
      {"id con salto final", "kyvfirma://sign?fileid=a&id=abc%0A" + sv,
       "id debe ser alfanumérico puro: \"abc\\n\""},
      {"sin rtservlet", "kyvfirma://sign?fileid=a&id=b&stservlet=https://{H}/st",
       "falta parámetro 'rtservlet'"},
      {"rtservlet sin host", "kyvfirma://sign?fileid=a&id=b&rtservlet=https:///rt",
       "rtservlet no es una URL válida: \"https:///rt\""},
      {"rtservlet relativa", "kyvfirma://sign?fileid=a&id=b&rtservlet=rt",
       "rtservlet no es una URL válida: \"rt\""},
      {"rtservlet malformada", "kyvfirma://sign?fileid=a&id=b&rtservlet=https://{H}:8x/rt",
       ConHost("rtservlet no es una URL válida: \"https://{H}:8x/rt\"")},
      {"rtservlet con IPv4 entre corchetes",
       "kyvfirma://sign?fileid=a&id=b&rtservlet=http://[127.0.0.1]:8443/rt",
       "rtservlet no es una URL válida: \"http://[127.0.0.1]:8443/rt\""},
      {"rtservlet http a otro host", "kyvfirma://sign?fileid=a&id=b&rtservlet=http://{H}/rt",
       ConHost("rtservlet debe ser HTTPS (o localhost para pruebas): \"http://{H}/rt\"")},
      {"rtservlet http a LOCALHOST", "kyvfirma://sign?fileid=a&id=b&rtservlet=http://LOCALHOST/rt",
       "rtservlet debe ser HTTPS (o localhost para pruebas): \"http://LOCALHOST/rt\""},
      {"rtservlet ftp", "kyvfirma://sign?fileid=a&id=b&rtservlet=ftp://localhost/rt",
       "rtservlet debe ser HTTPS (o localhost para pruebas): \"ftp://localhost/rt\""},
      {"rtservlet no autorizado", "kyvfirma://sign?fileid=a&id=b&rtservlet=https://otro.example/rt",
       NoAutorizado("otro.example", "rtservlet")},
      {"sin stservlet", "kyvfirma://sign?fileid=a&id=b&rtservlet=https://{H}/rt",
       "falta parámetro 'stservlet'"},
      {"stservlet no autorizado por mayúsculas",
       "kyvfirma://sign?fileid=a&id=b&rtservlet=https://{H}/rt&stservlet=https://FIRMADOR.x.example/st",
       NoAutorizado("FIRMADOR.x.example", "stservlet")},
      {"stservlet IPv6", "kyvfirma://sign?fileid=a&id=b&rtservlet=https://{H}/rt&stservlet=https://[::1]:8443/st",
       NoAutorizado("::1", "stservlet")},
      {"stservlet con usuario delante de un host autorizado",
       "kyvfirma://sign?fileid=a&id=b&rtservlet=https://{H}/rt&stservlet=https://{H}%40otro.example/st",
       NoAutorizado("otro.example", "stservlet")},
      // The first failing check decides.
      {"fileid malo y sin id", "kyvfirma://sign?fileid=a.b", 
       "fileid debe ser alfanumérico puro (sin guiones ni puntos): \"a.b\""},
      {"id malo y sin servlets", "kyvfirma://batch?manifest=M&id=-", 
       "id debe ser alfanumérico puro: \"-\""},
      {"rtservlet malo antes que stservlet malo",
       "kyvfirma://sign?fileid=a&id=b&rtservlet=https://x.example/&stservlet=http://y.example/",
       NoAutorizado("x.example", "rtservlet")},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto r = Parse(hosts, ConHost(c.link));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().mensaje(), c.mensaje);
  }
}

TEST_F(ParseTest, URIMalformadaEnvuelveElErrorDelParser) {
  auto r = Parse(hosts, "kyvfirma://sign:x?fileid=a");
  ASSERT_FALSE(r);
  // The cause is asserted before it is read. It holds the parser's own message, without the "URI
  // malformada: " that the outer error adds.
  ASSERT_TRUE(r.error().causa().has_value());
  EXPECT_EQ(r.error().causa()->mensaje(), "puerto inválido: \"x\"");
}

// Unknown parameters and the fragment are ignored, while a manifest is kept in the record although
// the operation is sign. The version may hold an underscore, which the session id may not, and
// "%20" in the keystore becomes a space.
TEST_F(ParseTest, LinkCompletoDeFirma) {
  auto r = Parse(hosts,
                 LinkFirma("&ver=1_2&keystore=Token%20USB&manifest=ignorado&otra=x#fragmento"));
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(r->Op, "sign");
  EXPECT_EQ(r->Ver, "1_2");
  EXPECT_EQ(r->FileID, "abc123");
  EXPECT_EQ(r->Manifest, "ignorado");
  EXPECT_EQ(r->SessionID, "Sesion1");
  EXPECT_EQ(r->RtServlet, ConHost("https://{H}/rt"));
  EXPECT_EQ(r->StServlet, ConHost("https://{H}/st"));
  EXPECT_EQ(r->Keystore, "Token USB");
  EXPECT_EQ(r->ServidorHost(), prueba::Autorizado());
}

// The operation sits where a URL has its host. When that is empty it counts as "sign", and a
// single slash after it changes nothing.
TEST_F(ParseTest, Operacion) {
  const std::string sv = ConHost("&id=S" + std::string(kServlets));
  struct Caso {
    std::string link;
    std::string op;
  } casos[] = {
      {"kyvfirma://?fileid=F" + sv, "sign"},
      {"kyvfirma:///?fileid=F" + sv, "sign"},
      {"kyvfirma://sign/?fileid=F" + sv, "sign"},
      {"kyvfirma://batch?manifest=M" + sv, "batch"},
      {"kyvfirma://batch/?manifest=M" + sv, "batch"},
      // For a batch the fileid is not looked at.
      {"kyvfirma://batch?manifest=M&fileid=no-vale" + sv, "batch"},
      // User information is not part of the operation.
      {"kyvfirma://usuario@batch?manifest=M" + sv, "batch"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.link);
    auto r = Parse(hosts, c.link);
    ASSERT_TRUE(r) << r.error().mensaje();
    EXPECT_EQ(r->Op, c.op);
  }
}

// A piece with a semicolon or a broken escape is dropped whole, as if it were not in the link.
// That is why the second fileid wins in those cases although the first value normally does: in
// "fileid=%zz&fileid=Abc" only "Abc" is left.
TEST_F(ParseTest, DecodificacionDeLaConsulta) {
  const std::string sv = ConHost("&id=S" + std::string(kServlets));
  struct Caso {
    const char* nombre;
    std::string consulta;
    std::string fileid;
  } casos[] = {
      {"gana el primer valor", "fileid=Primero&fileid=Segundo", "Primero"},
      {"escapes que dan letras", "fileid=%41b%63", "Abc"},
      {"escapes en la clave", "file%69d=Abc", "Abc"},
      {"piezas vacías", "&&fileid=Abc&&", "Abc"},
      {"pieza con ; se salta", "fileid=Mal;x&fileid=Abc", "Abc"},
      {"escape malo en el valor se salta", "fileid=%zz&fileid=Abc", "Abc"},
      {"escape cortado en el valor se salta", "fileid=Ab%4&fileid=Abc", "Abc"},
      {"escape malo en la clave se salta", "fileid%=Mal&fileid=Abc", "Abc"},
      {"solo el primer = separa", "x=1=2&fileid=Abc", "Abc"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto r = Parse(hosts, "kyvfirma://sign?" + c.consulta + sv);
    ASSERT_TRUE(r) << r.error().mensaje();
    EXPECT_EQ(r->FileID, c.fileid);
  }
}

// A piece without "=" is well formed, so it is not skipped like the broken ones above: it takes
// the first place with an empty value and hides "Abc".
TEST_F(ParseTest, PiezaSinIgualEsClaveConValorVacio) {
  // The first fileid is empty, and the first value wins.
  auto r = Parse(hosts, ConHost("kyvfirma://sign?fileid&fileid=Abc&id=S" + std::string(kServlets)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "falta parámetro 'fileid'");
}

TEST_F(ParseTest, LimiteDePiezasDeLaConsulta) {
  const std::string base = ConHost("fileid=Abc&id=S" + std::string(kServlets));  // 4 pieces
  // The base already has 4 pieces, so a total of 10000 adds 9996 copies of "&x=1".
  auto conPiezas = [&](size_t total) {
    std::string q = base;
    for (size_t i = 4; i < total; ++i) q += "&x=1";
    return "kyvfirma://sign?" + q;
  };
  auto enElLimite = Parse(hosts, conPiezas(10000));
  ASSERT_TRUE(enElLimite) << enElLimite.error().mensaje();
  EXPECT_EQ(enElLimite->FileID, "Abc");

  // One piece more and nothing is decoded: every key counts as absent.
  auto pasado = Parse(hosts, conPiezas(10001));
  // The complaint is about fileid only because it is the first parameter that a sign link is
  // checked for.
  ASSERT_FALSE(pasado);
  EXPECT_EQ(pasado.error().mensaje(), "falta parámetro 'fileid'");
}

// Plain http is accepted just for localhost and 127.0.0.1. Port, path, user and fragment play no
// part in the decision, and both functions must agree on each URL.
TEST_F(ParseTest, ServletsAceptados) {
  const std::vector<std::string> urls = {
      "https://{H}/rt",
      "HTTPS://{H}/rt",        // the scheme counts in lower case
      "https://{H}:8443/rt",   // any port of an authorized host
      "https://{H}",           // no path
      "https://{H}/rt?x=1#f",
      "https://usuario:clave@{H}/rt",
      "http://localhost:8080/rt",
      "http://127.0.0.1/rt",
      "https://localhost/rt",
      "HTTP://localhost/rt",
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(ConHost(u));
    EXPECT_TRUE(revisarServlet(hosts, "rtservlet", ConHost(u)));
    EXPECT_TRUE(isAllowedServletURL(hosts, ConHost(u)));
  }
}

// The host has to equal an entry of the list, so a final dot already makes it a different one.
// "https:{H}/rt" has no host at all, since the two slashes are missing.
TEST_F(ParseTest, ServletsRechazadosPorLaListaBlanca) {
  const std::vector<std::string> urls = {
      "", "rt", "//{H}/rt", "https:{H}/rt", "https:///rt", "http://{H}/rt", "https://otro.example/",
      "https://{H}./rt", "https://{H}%2F/rt", "https://[::1]/",
  };
  for (const auto& u : urls) {
    SCOPED_TRACE(ConHost(u));
    EXPECT_FALSE(isAllowedServletURL(hosts, ConHost(u)));
  }
}

// This URL does have a host, so it passes the check that refuses a bare "rt" as invalid and fails
// at the next one, which asks for HTTPS.
TEST_F(ParseTest, ServletSinEsquemaConHostNoEsHTTPS) {
  auto r = revisarServlet(hosts, "stservlet", ConHost("//{H}/st"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(),
            ConHost("stservlet debe ser HTTPS (o localhost para pruebas): \"//{H}/st\""));
}

// The host comes from StServlet alone and without consulting the list, so this also works on a
// record that was never validated. Port, user and brackets are removed, the case is kept as
// written, and a URL that cannot be parsed gives an empty string.
TEST_F(ParseTest, ServidorHost) {
  struct Caso {
    std::string st;
    std::string host;
  } casos[] = {
      {"https://{H}/st", prueba::Autorizado()},
      {"https://{H}:8443/st", prueba::Autorizado()},
      {"https://u@Mixto.Example:1/st", "Mixto.Example"},
      {"https://[::1]:8443/st", "::1"},
      {"https://h:xx/st", ""},
      {"no es una url", ""},
      {"", ""},
  };
  for (const auto& c : casos) {
    Params p;
    p.StServlet = ConHost(c.st);
    EXPECT_EQ(p.ServidorHost(), c.host) << p.StServlet;
  }
}

// One session whatever the spelling of the storage endpoint's path, the case
// of its host or a written default port; another port, host, scheme or
// session id is another session.
TEST_F(ParseTest, ClaveDeSesion) {
  const auto clave = [](const std::string& st, const std::string& sesion = "S1") {
    Params p;
    p.StServlet = st;
    p.SessionID = sesion;
    return p.ClaveDeSesion();
  };
  const std::string una = clave("https://st.example/st");
  // The key is scheme, host and port, a line feed and the session id. The port is always written
  // out, here the 443 that https implies.
  EXPECT_EQ(una, "https://st.example:443\nS1");
  // The path is not part of the key at all, so even "/otro" gives the same one. The port is
  // compared as a number, which makes "0443" equal to 443.
  for (const std::string st :
       {"https://st.example/st/", "https://st.example//st", "https://st.example/%73t",
        "https://ST.Example/st", "https://st.example:443/st", "https://st.example:0443/otro?x=1",
        "https://u@st.example/st#f", "https://st.example"}) {
    EXPECT_EQ(clave(st), una) << st;
  }
  // Each pair changes one thing from the first key: the session, the port, the scheme or the host.
  for (const auto& [st, sesion] : std::vector<std::pair<std::string, std::string>>{
           {"https://st.example/st", "S2"},
           {"https://st.example:8443/st", "S1"},
           {"http://st.example/st", "S1"},
           {"https://otro.example/st", "S1"}}) {
    EXPECT_NE(clave(st, sesion), una) << st << " " << sesion;
  }
  EXPECT_EQ(clave("http://127.0.0.1/st"), clave("http://127.0.0.1:80/st/"));
  // Without a valid URL the key is empty and leaves the session id out, so an empty key does not
  // identify a session.
  EXPECT_EQ(clave("no es una url"), "");
}

// Adding a host turns it into lower case, but the host of a link is compared as it was written. A
// link therefore has to use lower case, even when the host was added with capitals.
TEST_F(ParseTest, HostAgregadoSeAutorizaSoloComoFueEscrito) {
  ASSERT_EQ(AgregarHostsAutorizados(hosts, {"Firma.Muni.example"}),
            std::vector<std::string>{"firma.muni.example"});
  const std::string rt = ConHost("&rtservlet=https://{H}/rt");
  auto ok = Parse(hosts, "kyvfirma://sign?fileid=F&id=S" + rt + "&stservlet=https://firma.muni.example/st");
  ASSERT_TRUE(ok) << ok.error().mensaje();
  EXPECT_EQ(ok->ServidorHost(), "firma.muni.example");

  auto mal = Parse(hosts, "kyvfirma://sign?fileid=F&id=S" + rt + "&stservlet=https://Firma.Muni.example/st");
  ASSERT_FALSE(mal);
  EXPECT_EQ(mal.error().mensaje(), NoAutorizado("Firma.Muni.example", "stservlet"));
}

TEST_F(ParseTest, ValidateSobreUnRegistroArmado) {
  Params p;
  p.Op = "batch";
  p.Manifest = "M1";
  p.SessionID = "S1";
  p.RtServlet = ConHost("https://{H}/rt");
  p.StServlet = "http://127.0.0.1:9/st";
  EXPECT_TRUE(p.validate(hosts));
  // An empty operation is refused here, while Parse accepts a link without one: turning empty into
  // "sign" is done by Parse, before validating. Code that fills a Params by hand must set Op.
  p.Op = "";
  auto r = p.validate(hosts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "operación desconocida: \"\" (se esperaba sign o batch)");
}

}  // namespace
}  // namespace sellomar::uri
