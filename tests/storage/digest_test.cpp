// The certificate and signature messages, the digest list and each digest.
#include <gtest/gtest.h>

#include "comun/base64.h"
#include "espera.h"
#include "storage/servlet.h"
#include "tabla.h"

namespace sellomar::storage {
namespace {

// Wraps base64::Codificar so that the default call gives the standard padded form. The tests build
// server answers and expected messages with it, and pass the other arguments to ask for the URL
// alphabet or drop the padding.
std::string B64(std::string_view s, base64::Alfabeto a = base64::Alfabeto::Estandar,
                bool relleno = true) {
  return base64::Codificar(s, a, relleno);
}

// The JSON text inside a "SIGS:" message.
std::string JSONDe(const std::string& sigs) {
  // Both checks are EXPECT, so a wrong prefix or alphabet is reported and the decoding still goes
  // ahead. The 5 used below is the length of "SIGS:".
  EXPECT_TRUE(sigs.starts_with("SIGS:"));
  EXPECT_EQ(sigs.find_first_of("+/=", 5), std::string::npos) << "URL-safe alphabet, no padding";
  auto b = base64::Decodificar(sigs.substr(5), base64::Alfabeto::URL, false);
  EXPECT_TRUE(b);
  // A message that can't be decoded gives empty text, so the caller's comparison fails as well
  // instead of reading a result that holds no value.
  return b ? TextoDe(*b) : "";
}

TEST(CodificarCert, UrlSinRelleno) {
  // Four bytes show both differences at once: the last byte, 0xff, encodes as "/w==" in the
  // standard alphabet and as "_w" in the URL one without padding.
  const Bytes der = {0x30, 0x82, 0xfb, 0xff};  // standard: MIL7/w==
  EXPECT_EQ(CodificarCert(der), "CERT:MIL7_w");
  EXPECT_EQ(CodificarCert({}), "CERT:");
}

// An empty certificate must be refused before any request goes out. The table has a 200 ready for
// that URL, so a client that did send would get an answer; the empty list of seen requests is what
// proves that it didn't.
TEST(PostCert, CertificadoVacioNoManda) {
  prueba_tabla::Tabla tabla;
  tabla.Responder("https://st.example/st", 200, "OK");
  auto r = PostCert(tabla.ClienteDePrueba(), "https://st.example/st", "abc", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "el token no devolvió certificado");
  EXPECT_TRUE(tabla.Vistas().empty());
}

// The exact text matters: no spaces, and id ahead of sig_b64. The signature inside keeps its own
// standard base64, "/" and "==" included, and only the outer envelope uses the URL alphabet
// without padding.
TEST(CodificarFirmas, JSONCompactoIdPrimero) {
  auto s = CodificarFirmas({{"abc", "AAEC/w=="}});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "SIGS:" + B64(R"([{"id":"abc","sig_b64":"AAEC/w=="}])", base64::Alfabeto::URL,
                              false));
  auto dos = CodificarFirmas({{"1", "a"}, {"2", "b"}});
  ASSERT_TRUE(dos);
  EXPECT_EQ(JSONDe(*dos), R"([{"id":"1","sig_b64":"a"},{"id":"2","sig_b64":"b"}])");
}

TEST(CodificarFirmas, Escapado) {
  struct Caso {
    std::string id, json;
  };
  const Caso casos[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f\x7f", 6), "\"\\u0000\\u0001\\u0008\\u000c\\u001f\x7f\""},
      {"ñ€😀/", "\"ñ€😀/\""},
      // Bytes that are not UTF-8 become U+FFFD, one per byte.
      {"a\xff" "b\xC3", R"("a\ufffdb\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xC0\xAF", R"("\ufffd\ufffd")"},            // overlong "/"
  };
  for (const auto& c : casos) {
    auto s = CodificarFirmas({{c.id, "x"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(JSONDe(*s), "[{\"id\":" + c.json + ",\"sig_b64\":\"x\"}]") << c.json;
  }
}

// CodificarFirmas and PostFirmas must give the same error for an empty list, and the post must
// fail before it reaches the network.
TEST(CodificarFirmas, ListaVacia) {
  auto s = CodificarFirmas({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().mensaje(), "no hay firmas para enviar");
  prueba_tabla::Tabla tabla;
  tabla.Responder("https://st.example/st", 200, "OK");
  auto p = PostFirmas(tabla.ClienteDePrueba(), "https://st.example/st", "abc", {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().mensaje(), "no hay firmas para enviar");
  EXPECT_TRUE(tabla.Vistas().empty());
}

// A well-formed answer from the server: the prefix, then the JSON in standard padded base64.
std::string Digests(std::string_view json) { return "DIGESTS:" + B64(json); }

TEST(ParsearDigests, Pending) {
  // White space around the word is ignored, including CRLF and the no-break space U+00A0, which is
  // the two bytes C2 A0 in UTF-8.
  for (const char* t : {"PENDING", "PENDING\n", "  PENDING \r\n", "\xC2\xA0PENDING"}) {
    auto r = ParsearDigests(t);
    ASSERT_TRUE(r) << t;
    EXPECT_TRUE(r->pending);
    EXPECT_TRUE(r->items.empty());
  }
}

TEST(ParsearDigests, ListaEnCualquierVariante) {
  // The "?" makes the alphabets differ. It is byte 27, the last of a group of three, so its low
  // six bits are 63: "/" in the standard alphabet and "_" in the URL one. The text is 68 bytes,
  // two past a multiple of three, so the padded forms end in one "=". The key "otro" must be
  // ignored.
  const std::string json = R"([{"id":"a","digest_b64":"x?y"},{"id":"b","digest_b64":"z","otro":1}])";
  for (const auto& t :
       {Digests(json), "DIGESTS: \n" + B64(json, base64::Alfabeto::URL, false) + "\n",
        "DIGESTS:" + B64(json, base64::Alfabeto::URL, true)}) {
    auto r = ParsearDigests(t);
    ASSERT_TRUE(r) << t << ": " << r.error().mensaje();
    EXPECT_FALSE(r->pending);
    ASSERT_EQ(r->items.size(), 2u);
    EXPECT_EQ(r->items[0].ID, "a");
    EXPECT_EQ(r->items[0].DigestB64, "x?y");
    EXPECT_EQ(r->items[1].ID, "b");
    EXPECT_EQ(r->items[1].DigestB64, "z");
  }
}

// Key names match in any mix of upper and lower case. A null digest is accepted here and leaves
// the text empty; it is DigestItem::Digest that refuses it later.
TEST(ParsearDigests, ClavesSinDistinguirMayusculas) {
  auto r = ParsearDigests(Digests(R"([{"ID":"a","Digest_B64":"d"},{"iD":"b","DIGEST_B64":null}])"));
  ASSERT_TRUE(r) << r.error().mensaje();
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].ID, "a");
  EXPECT_EQ(r->items[0].DigestB64, "d");
  EXPECT_EQ(r->items[1].ID, "b");
  EXPECT_EQ(r->items[1].DigestB64, "");
  // Repeated keys: the later one counts; a later null leaves the value.
  r = ParsearDigests(Digests(R"([{"id":"a","ID":"b","digest_b64":"x","Digest_b64":null}])"));
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(r->items[0].ID, "b");
  EXPECT_EQ(r->items[0].DigestB64, "x");
  // Other keys are skipped whatever they hold.
  r = ParsearDigests(Digests(R"([{"x":{"id":[1,{"id":2}]},"id":"c","y":[[]],"z":true}])"));
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(r->items[0].ID, "c");
}

TEST(ParsearDigests, Fallas) {
  struct Caso {
    std::string respuesta, mensaje;
  };
  const std::string noJSON = "la lista de digests no es JSON válido: ";
  // The byte count is taken after trimming: "<html>error</html>\n" has 19 bytes and is reported as
  // 18. The prefix is case sensitive, so "digests:" plus the four characters of "W10=" counts as
  // 12 unknown bytes. A null list equals an empty one, and a null element is an item without id.
  // These answers are valid JSON where they hold any, so their messages lack the JSON prefix.
  const Caso casos[] = {
      {"pending", "el servidor contestó algo que no es PENDING ni DIGESTS: (7 bytes)"},
      {"", "el servidor contestó algo que no es PENDING ni DIGESTS: (0 bytes)"},
      {"digests:" + B64("[]"), "el servidor contestó algo que no es PENDING ni DIGESTS: (12 bytes)"},
      {"<html>error</html>\n", "el servidor contestó algo que no es PENDING ni DIGESTS: (18 bytes)"},
      {"DIGESTS:", "la lista de digests no vino en base64 válido: vacío"},
      {"DIGESTS:   ", "la lista de digests no vino en base64 válido: vacío"},
      {Digests("[]"), "el servidor mandó una lista de digests vacía"},
      {Digests("null"), "el servidor mandó una lista de digests vacía"},
      {Digests(" null \n"), "el servidor mandó una lista de digests vacía"},
      {Digests(R"([{"digest_b64":"x"}])"), "un documento de la lista vino sin id"},
      {Digests(R"([{"id":"","digest_b64":"x"}])"), "un documento de la lista vino sin id"},
      {Digests(R"([{"id":null}])"), "un documento de la lista vino sin id"},
      {Digests(R"([{"id":"a"},null])"), "un documento de la lista vino sin id"},
      {Digests(R"([{"id":")" + std::string(1025, 'x') + R"("}])"),
       "un documento de la lista trae un id de más de 1024 bytes"},
  };
  for (const auto& c : casos) {
    auto r = ParsearDigests(c.respuesta);
    ASSERT_FALSE(r) << c.respuesta;
    EXPECT_EQ(r.error().mensaje(), c.mensaje) << c.respuesta;
  }
  // These cover wrong shapes, wrong field types, text after the list, bad escapes, lone
  // surrogates, bytes that aren't UTF-8, malformed numbers, a byte order mark and excessive
  // nesting. The single space is not the "vacío" case: it encodes to real base64, and it is the
  // JSON reading that fails.
  const std::string invalidos[] = {
      R"({"id":"a"})",          R"("texto")",        "12",
      R"([{"id":1}])",          R"([{"id":true}])",  R"([{"digest_b64":{}}])",
      R"([{"ID":["a"]}])",      R"(["a"])",          "[[]]",
      "[1]",                    R"([{"id":"a"}] x)", R"([{"id":"a"}][])",
      R"([{"id":"a",}])",       "[",                 " ",
      "\xff",                   "[{\"id\":\"a\xff\"}]",
      R"([{"id":"\ud800"}])",  R"([{"id":"\udc00x"}])", R"([{"id":"\x"}])",
      "[{\"id\":\"a\x01\"}]",   R"([{"x":01}])",     R"([{"x":1.}])",
      R"([{"x":tru}])",         R"([{"x":-}])",      "\xEF\xBB\xBF[]",
      R"([{"x":)" + std::string(40, '[') + std::string(40, ']') + "}]",
  };
  for (const auto& j : invalidos) {
    auto r = ParsearDigests(Digests(j));
    ASSERT_FALSE(r) << j;
    EXPECT_TRUE(r.error().mensaje().starts_with(noJSON)) << j << ": " << r.error().mensaje();
    // The message must carry some detail after the fixed prefix.
    EXPECT_GT(r.error().mensaje().size(), noJSON.size()) << j;
  }
  auto basura = ParsearDigests("DIGESTS:@@@@");
  ASSERT_FALSE(basura);
  // Only the start is compared, because the rest is the base64 decoder's own detail.
  EXPECT_TRUE(basura.error().mensaje().starts_with("la lista de digests no vino en base64 válido: "));
}

// Builds a list of n items with ids d0 to d(n-1). "AAAA" decodes to three bytes, not the 32 of a
// SHA-256, and the list still parses: ParsearDigests leaves the digest's length to
// DigestItem::Digest.
std::string ListaDe(int n) {
  std::string j = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) j += ',';
    j += R"({"id":"d)" + std::to_string(i) + R"(","digest_b64":"AAAA"})";
  }
  return j + "]";
}

TEST(ParsearDigests, EscapesDeTexto) {
  auto r = ParsearDigests(
      Digests(R"([{"id":"\u00e9\ud83d\ude00\n\"\\\/\t","digest_b64":"\u0041"}])"));
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(r->items[0].ID, "\xC3\xA9\xF0\x9F\x98\x80\n\"\\/\t");
  EXPECT_EQ(r->items[0].DigestB64, "A");
  // 1024 bytes is the longest id accepted; the failure cases use 1025.
  const std::string justo(1024, 'x');
  auto largo = ParsearDigests(Digests(R"([{"id":")" + justo + R"("}])"));
  ASSERT_TRUE(largo) << largo.error().mensaje();
  EXPECT_EQ(largo->items[0].ID, justo);
  // Nesting up to the limit is skipped like any other value.
  const std::string hondo = std::string(30, '[') + std::string(30, ']');
  EXPECT_TRUE(ParsearDigests(Digests(R"([{"x":)" + hondo + R"(,"id":"a"}])")));
}

// The parser keeps whole the token it reads: a string past 4 MiB or a number
// past 1024 characters ends the reading, wherever it stands.
TEST(ParsearDigests, ValoresLargosTienenTope) {
  const std::string noJSON = "la lista de digests no es JSON válido: ";
  // The limit counts the token as written, quotes included, so kTope - 2 letters just fit. It
  // holds both for a key that would be skipped and for digest_b64, and the message gives the byte
  // of the opening quote.
  const std::size_t kTope = std::size_t{4} * 1024 * 1024;
  // The string with its quotes fills the limit exactly.
  auto justo = ParsearDigests(Digests(R"([{"id":"a","nota":")" + std::string(kTope - 2, 'x') + R"("}])"));
  // The message is cut so that a failure can't fill the log with text of several MiB.
  ASSERT_TRUE(justo) << justo.error().mensaje().substr(0, 200);
  auto largo = ParsearDigests(Digests(R"([{"id":"a","nota":")" + std::string(kTope, 'x') + R"("}])"));
  ASSERT_FALSE(largo);
  EXPECT_EQ(largo.error().mensaje(), noJSON + "un texto de la lista pasa de 4 MiB (byte 19)");
  auto digest = ParsearDigests(Digests(R"([{"digest_b64":")" + std::string(kTope, 'A') + R"("}])"));
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().mensaje(), noJSON + "un texto de la lista pasa de 4 MiB (byte 16)");

  const std::string numero = "0." + std::string(1021, '0') + "1";  // 1024 characters
  EXPECT_TRUE(ParsearDigests(Digests(R"([{"id":"a","n":)" + numero + "}]")));
  // One more digit makes 1025 characters. The value barely changes, so it is the length that is
  // refused and not the size of the number.
  auto mas = ParsearDigests(Digests(R"([{"id":"a","n":)" + numero + "0}]"));
  ASSERT_FALSE(mas);
  EXPECT_EQ(mas.error().mensaje(), noJSON + "un número de la lista pasa de 1024 cifras (byte 16)");
}

// The message says what went wrong by what the parser found, never by the
// text it quotes from the server.
TEST(ParsearDigests, ElMensajeNoSeGuiaPorElTextoDelServidor) {
  // The id imitates a parser's complaint about an unfinished string. The real fault is the raw
  // control character after it: 8 bytes of opening plus 21 of text put it at byte 30.
  auto r = ParsearDigests(Digests("[{\"id\":\"missing closing quote\x01\"}]"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "la lista de digests no es JSON válido: error de sintaxis (byte 30)");
}

// The list's own rules name the value and the byte where it begins; a
// syntax error names the byte where the parser stopped.
TEST(ParsearDigests, MensajesConElByte) {
  struct Caso {
    std::string json, mensaje;
  };
  // Bytes count from 1. In "[null,false]" the null lacks an id, but the error is for the false at
  // byte 7: ids are checked only once the list has been read. In the case with 1"x" the wrong type
  // at byte 8 is reported before the bad syntax behind it. The field is quoted with the server's
  // own capitals.
  const Caso casos[] = {
      {R"( {"id":"a"})", "se esperaba una lista y vino un objeto (byte 2)"},
      {"true", "se esperaba una lista y vino un booleano (byte 1)"},
      {R"([{"id":"a"}, "b"])", "un elemento de la lista es un texto y no un objeto (byte 14)"},
      {"[null,false]", "un elemento de la lista es un booleano y no un objeto (byte 7)"},
      {"[ -12.5e3]", "un elemento de la lista es un número y no un objeto (byte 3)"},
      {R"([{"ID": 12,"id":"a"}])", "el campo \"ID\" es un número y no un texto (byte 9)"},
      {R"([{"x":"y","Digest_B64":["a"]}])",
       "el campo \"Digest_B64\" es una lista y no un texto (byte 24)"},
      {R"([{"id":1"x"}])", "el campo \"id\" es un número y no un texto (byte 8)"},
      {R"([{"x":)" + std::string(30, '[') + "1" + std::string(30, ']') + "}]",
       "la lista anida valores a más de 32 niveles (byte 37)"},
      {R"([{"x":1e999}])", "número fuera de rango (byte 7)"},
      {R"([{"id":"a",}])", "error de sintaxis (byte 12)"},
      {"[{\"id\":\"a\xff\"}]", "error de sintaxis (byte 10)"},
      {R"([{"id":"a"}] x)", "error de sintaxis (byte 14)"},
      {"\xEF\xBB\xBF[]", "error de sintaxis (byte 1)"},
      {R"([{"id":"a"})", "el texto termina antes de completar la lista (tras el byte 11)"},
  };
  for (const auto& c : casos) {
    auto r = ParsearDigests(Digests(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().mensaje(), "la lista de digests no es JSON válido: " + c.mensaje) << c.json;
  }
}

TEST(ParsearDigests, LimiteDeCincuenta) {
  auto cincuenta = ParsearDigests(Digests(ListaDe(50)));
  ASSERT_TRUE(cincuenta);
  EXPECT_EQ(cincuenta->items.size(), 50u);
  EXPECT_EQ(cincuenta->items[49].ID, "d49");
  auto mas = ParsearDigests(Digests(ListaDe(51)));
  ASSERT_FALSE(mas);
  // The figure is the item where reading stopped, not the real total: the lists of 100000 below
  // report 51 too.
  EXPECT_EQ(mas.error().mensaje(), "el servidor pide firmar 51 documentos y el máximo es 50");
  // The item past the limit ends the reading: what follows is not looked at,
  // whatever it is or however long.
  std::string muchos = "[";
  // Empty objects have no id, yet the limit is the error given, so it is applied while reading,
  // ahead of the id check. Nulls count towards it in the same way.
  for (int i = 0; i < 100000; ++i) muchos += "{},";
  auto pila = ParsearDigests(Digests(muchos + "no es JSON"));
  ASSERT_FALSE(pila);
  EXPECT_EQ(pila.error().mensaje(), "el servidor pide firmar 51 documentos y el máximo es 50");
  std::string nulos = "[";
  for (int i = 0; i < 100000; ++i) nulos += "null,";
  EXPECT_EQ(ParsearDigests(Digests(nulos)).error().mensaje(),
            "el servidor pide firmar 51 documentos y el máximo es 50");
}

TEST(DigestItem, Digest) {
  // Three 0xfb bytes encode as "+/v7" in the standard alphabet and "-_v7" in the URL one, so the
  // variants really differ. 32 bytes also need one "=" when padded.
  const std::string sha(32, '\xfb');
  for (const auto& t : {B64(sha), B64(sha, base64::Alfabeto::URL, false),
                        " " + B64(sha, base64::Alfabeto::Estandar, false) + "\n"}) {
    auto d = DigestItem{"a", t}.Digest();
    ASSERT_TRUE(d) << t;
    EXPECT_EQ(TextoDe(*d), sha);
  }
  // Valid base64 of the wrong length is refused, and the message carries the document's id so that
  // the user can tell which one failed.
  auto corto = DigestItem{"doc1", B64(std::string(20, 'x'))}.Digest();
  ASSERT_FALSE(corto);
  EXPECT_EQ(corto.error().mensaje(),
            "documento doc1: el servidor mandó un digest de 20 bytes y un SHA-256 son 32 — no se firma");
  auto vacio = DigestItem{"doc2", ""}.Digest();
  ASSERT_FALSE(vacio);
  EXPECT_EQ(vacio.error().mensaje(), "documento doc2: digest en base64 inválido: vacío");
  auto malo = DigestItem{"doc3", "!!!!"}.Digest();
  ASSERT_FALSE(malo);
  EXPECT_TRUE(malo.error().mensaje().starts_with("documento doc3: digest en base64 inválido: "));
}

TEST(SiguienteEspera, CreceALaMitadHastaElMaximo) {
  using namespace std::chrono_literals;
  const CalendarioDeEspera kCalendario;  // the client's: grows by half, at most 2 s
  EXPECT_EQ(siguienteEspera(500ms, kCalendario), 750ms);
  EXPECT_EQ(siguienteEspera(750ms, kCalendario), 1125ms);
  EXPECT_EQ(siguienteEspera(1125ms, kCalendario), 1687500us);
  // Half as much again would be 2531.25 ms, so the maximum applies; from then on the wait stays at
  // 2 s.
  EXPECT_EQ(siguienteEspera(1687500us, kCalendario), 2s);
  EXPECT_EQ(siguienteEspera(2s, kCalendario), 2s);
  EXPECT_EQ(siguienteEspera(3ns, kCalendario), 4ns);  // half rounded down
  EXPECT_EQ(siguienteEspera(300ms, kCalendario), 450ms);
}

}  // namespace
}  // namespace sellomar::storage
