// Reading the envelope and the manifest, their checks, and the tolerant Base64.
#include <gtest/gtest.h>

#include "comun/base64.h"
#include "comun/formato.h"
#include "lectura_sobre.h"
#include "storage/sobre.h"

namespace sellomar::storage {
namespace {

TEST(LeerEnvelope, RaizAtributosYEntradasDirectas) {
  auto e = leerEnvelope(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- c -->"
      "<op v=\"2_0\" extra=\"x\">texto<e k=\"mode\" v=\"digest\"/><x><e k=\"nieto\" v=\"1\"/></x>"
      "<e k=\"b\"/><f k=\"no\" v=\"no\"/><e v=\"sin-k\" otro=\"1\"></e></op>");
  ASSERT_TRUE(e) << e.error().mensaje();
  EXPECT_EQ(e->Version, "2_0");
  ASSERT_EQ(e->Entries.size(), 3u);
  EXPECT_EQ(e->Entries[0].K, "mode");
  EXPECT_EQ(e->Entries[0].V, "digest");
  EXPECT_EQ(e->Entries[1].K, "b");
  EXPECT_EQ(e->Entries[1].V, "");
  EXPECT_EQ(e->Entries[2].K, "");
  EXPECT_EQ(e->Entries[2].V, "sin-k");
}

TEST(LeerEnvelope, NombresLocalesConPrefijo) {
  // Prefixes, declared or not, play no part.
  auto e = leerEnvelope("<s:op xmlns:s=\"urn:x\" s:v=\"3\"><s:e s:k=\"mode\" t:v=\"digest\"/></s:op>");
  ASSERT_TRUE(e) << e.error().mensaje();
  EXPECT_EQ(e->Version, "3");
  ASSERT_EQ(e->Entries.size(), 1u);
  EXPECT_EQ(e->Entries[0].K, "mode");
  EXPECT_EQ(e->Entries[0].V, "digest");
  EXPECT_TRUE(leerEnvelope("<op xmlns=\"urn:y\"><e k=\"a\" v=\"b\"/></op>"));
}

TEST(LeerEnvelope, EntidadesPredefinidasYReferencias) {
  auto e = leerEnvelope("<op><e k=\"a&amp;b\" v=\"&lt;&#65;&#x42;&gt;&quot;&apos;\"/></op>");
  ASSERT_TRUE(e) << e.error().mensaje();
  EXPECT_EQ(e->Entries[0].K, "a&b");
  EXPECT_EQ(e->Entries[0].V, "<AB>\"'");
}

TEST(LeerEnvelope, LoQueSigueALaRaizNoSeLee) {
  auto e = leerEnvelope("<op v=\"1\"><e k=\"mode\" v=\"digest\"/></op><<<basura &nada; <op>");
  ASSERT_TRUE(e) << e.error().mensaje();
  EXPECT_EQ(e->Entries.size(), 1u);
}

// ASCII text as UTF-16 little-endian, without a byte-order mark.
std::string Utf16LE(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// `niveles` elements named x inside a root `raiz`, closed or not.
std::string Anidado(const std::string& raiz, int niveles, bool cerrados = true) {
  std::string xml = "<" + raiz + ">";
  for (int i = 1; i < niveles; ++i) xml += "<x>";
  if (!cerrados) return xml;
  for (int i = 1; i < niveles; ++i) xml += "</x>";
  return xml + "</" + raiz + ">";
}

TEST(LeerEnvelope, Malformados) {
  struct Caso {
    const char* nombre;
    std::string xml;
    std::string enElError;
  };
  const Caso casos[] = {
      {"vacío", "", ""},
      {"solo blancos", "  \n", ""},
      {"otra raíz", "<sobre><e k=\"mode\" v=\"digest\"/></sobre>", "<op>"},
      {"raíz con prefijo y otro nombre", "<op:sobre xmlns:op=\"u\"/>", "<op>"},
      {"sin cerrar", "<op><e k=\"a\"/>", ""},
      {"mal anidado", "<op><e></op></e>", ""},
      {"entidad desconocida", "<op><e k=\"&foo;\"/></op>", ""},
      {"otra codificación", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><op/>", "ISO-8859-1"},
      {"UTF-16 declarado", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><op/>", "UTF-16"},
      {"DOCTYPE", "<!DOCTYPE op [<!ENTITY a \"b\">]><op><e k=\"&a;\"/></op>", "DOCTYPE"},
      {"DOCTYPE externo", "<!DOCTYPE op SYSTEM \"file:///etc/passwd\"><op/>", "DOCTYPE"},
      {"UTF-8 inválido", "<op><e k=\"\xff\"/></op>", ""},
      {"UTF-16 LE con marca", std::string("\xFF\xFE<\0o\0p\0/\0>\0", 12), "UTF-16"},
      {"UTF-16 BE con marca", std::string("\xFE\xFF\0<\0o\0p\0/\0>", 12), "UTF-16"},
      {"UTF-32 LE con marca", std::string("\xFF\xFE\0\0<\0\0\0", 8), "UTF-32"},
      {"UTF-32 BE con marca", std::string("\0\0\xFE\xFF\0\0\0<", 8), "UTF-32"},
      // Without a mark the parser would guess UTF-16 from "<" and a NUL.
      {"UTF-16 LE sin marca", std::string("<\0o\0p\0/\0>\0", 10), "byte nulo (byte 2)"},
      {"UTF-16 BE sin marca", std::string("\0<\0o\0p\0/\0>", 10), "byte nulo (byte 1)"},
      {"UTF-16 declarado sin marca",
       Utf16LE("<?xml version=\"1.0\" encoding=\"UTF-16\"?><op><e k=\"mode\" v=\"digest\"/></op>"),
       "byte nulo"},
      {"NUL después de la raíz", std::string("<op/>\0", 6), "byte nulo (byte 6)"},
      {"anidado de más", Anidado("op", 33), "más de 32 niveles"},
      {"millones sin cerrar", Anidado("op", 100000, false), "más de 32 niveles"},
  };
  for (const auto& c : casos) {
    auto e = leerEnvelope(c.xml);
    ASSERT_FALSE(e) << c.nombre;
    EXPECT_NE(e.error().mensaje().find(c.enElError), std::string::npos)
        << c.nombre << ": " << e.error().mensaje();
  }
}

TEST(LeerEnvelope, DeclaracionUTF8EnCualquierCaja) {
  EXPECT_TRUE(leerEnvelope("<?xml version=\"1.0\" encoding=\"UTF-8\"?><op/>"));
  EXPECT_TRUE(leerEnvelope("\xEF\xBB\xBF<op/>"));  // UTF-8's own mark is UTF-8
  EXPECT_TRUE(leerEnvelope(Anidado("op", 32)));
  EXPECT_TRUE(leerEnvelope("<?xml version=\"1.0\" encoding=\"Utf-8\"?><op/>"));
  EXPECT_TRUE(leerEnvelope("<?xml version=\"1.0\"?><op/>"));
}

TEST(LeerEnvelope, EntidadesEnCadenaNoSeExpanden) {
  // The classic entity bomb never gets past its DOCTYPE.
  const std::string bomba =
      "<?xml version=\"1.0\"?><!DOCTYPE op [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
      "<op><e k=\"mode\" v=\"&c;\"/></op>";
  EXPECT_FALSE(leerEnvelope(bomba));
}

// Millions of distinct element names (each one a new entry of the parser's
// own tables, in many small blocks) meet the parser's memory ceiling.
TEST(LimitesDeLectura, NombresDistintosLleganAlTopeDeMemoria) {
  std::string xml = "<op>";
  for (unsigned i = 0; xml.size() < std::size_t{24} * 1024 * 1024; ++i) {
    xml += "<n" + std::to_string(i) + "/>";
  }
  xml += "</op>";
  auto e = leerEnvelope(xml);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().mensaje(), "leer el documento pide más de 68 MiB de memoria");
}

TEST(LimitesDeLectura, SeLeeHastaUnoMasDelLimiteYNadaDespues) {
  // The child past the limit ends the reading: what follows is not parsed.
  std::string manifiesto = "<batch>";
  for (int i = 0; i < 60; ++i) manifiesto += "<d id=\"s" + std::to_string(i) + "\"/>";
  auto m = leerManifest(manifiesto + "<<< no es XML");
  ASSERT_TRUE(m) << m.error().mensaje();
  EXPECT_EQ(m->Items.size(), 51u);
  EXPECT_EQ(revisarConteos(*m).error().mensaje(),
            "el manifiesto pide firmar 51 documentos y el máximo es 50");

  std::string envelope = "<op>";
  for (int i = 0; i < 64; ++i) envelope += "<e k=\"k" + std::to_string(i) + "\" v=\"x\"/>";
  auto e64 = leerEnvelope(envelope + "<e k=\"mode\" v=\"digest\"/><<<");
  ASSERT_TRUE(e64) << e64.error().mensaje();
  EXPECT_EQ(e64->Entries.size(), 65u);
  EXPECT_EQ(revisarEntradas(*e64).error().mensaje(),
            "el envelope trae más de 64 entradas: no se puede firmar");
  auto justo = leerEnvelope(envelope + "</op>");
  ASSERT_TRUE(justo);
  EXPECT_TRUE(revisarEntradas(*justo));
}

TEST(LimitesDeLectura, ElEnvelopeGuardaSoloLoQueSeUsa) {
  // Values that are only compared or shown are kept short; the manifest's
  // session ids, which go back to the server, whole up to 1024 bytes, and a
  // longer one refused.
  const std::string largo(100000, 'a');
  auto e = leerEnvelope("<op v=\"" + largo + "\"><e k=\"mode\" v=\"" + largo + "\"/>" +
                        "<e k=\"dat\" v=\"" + largo + "\"/></op>");
  ASSERT_TRUE(e);
  EXPECT_LT(e->Version.size(), 1100u);
  EXPECT_LT(e->Entries[0].V.size(), 1100u);
  EXPECT_TRUE(e->Get("dat").second);
  EXPECT_EQ(e->ValidarV2().error().mensaje(), ErrServidorNoSoporta.mensaje());
  const std::string justo(1024, 'b');
  auto m = leerManifest("<batch n=\" 1 \"><d id=\"" + justo + "\"/></batch>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Items[0].SessionID, justo);
  EXPECT_EQ(m->Count, 1);
  EXPECT_TRUE(revisarConteos(*m));
  auto pasado = leerManifest("<batch><d id=\"" + largo + "\"/></batch>");
  ASSERT_TRUE(pasado);
  EXPECT_LT(pasado->Items[0].SessionID.size(), 1100u);
  EXPECT_EQ(revisarConteos(*pasado).error().mensaje(),
            "el manifiesto trae un id de documento de más de 1024 bytes");
}

TEST(LeerManifest, ItemsYConteo) {
  auto m = leerManifest(
      "<batch v=\"1_2\" n=\" +3 \"><d fileid=\"f1\" id=\"s1\"/><d fileid=\"f2\" id=\"s2\"/>"
      "<x><d fileid=\"no\" id=\"no\"/></x><d id=\"s3\"/></batch>");
  ASSERT_TRUE(m) << m.error().mensaje();
  EXPECT_EQ(m->Version, "1_2");
  EXPECT_EQ(m->Count, 3);
  ASSERT_EQ(m->Items.size(), 3u);
  EXPECT_EQ(m->Items[0].FileID, "f1");
  EXPECT_EQ(m->Items[0].SessionID, "s1");
  EXPECT_EQ(m->Items[2].FileID, "");
  EXPECT_EQ(m->Items[2].SessionID, "s3");
}

TEST(LeerManifest, AtributoN) {
  struct Caso {
    std::string n;
    std::optional<long long> valor;  // nullopt: malformed
  };
  const Caso casos[] = {
      {"", 0},       {"0", 0},          {"7", 7},      {"-2", -2},        {"+5", 5},
      {"\t12\n", 12}, {"abc", {}},      {"3x", {}},    {"0x10", {}},      {" ", {}},
      {"++1", {}},   {"+-1", {}},       {"1.5", {}},   {"-", {}},
      {"99999999999999999999", {}},
  };
  for (const auto& c : casos) {
    auto m = leerManifest("<batch n=\"" + c.n + "\"><d id=\"a\"/></batch>");
    if (c.valor) {
      ASSERT_TRUE(m) << Citar(c.n) << ": " << m.error().mensaje();
      EXPECT_EQ(m->Count, *c.valor) << c.n;
    } else {
      EXPECT_FALSE(m) << Citar(c.n);
    }
  }
  auto sinN = leerManifest("<batch><d id=\"a\"/></batch>");
  ASSERT_TRUE(sinN);
  EXPECT_EQ(sinN->Count, 0);
  EXPECT_FALSE(leerManifest("<op><d id=\"a\"/></op>"));
}

TEST(Envelope, GetPrimeraEntradaYDesescapado) {
  Envelope e;
  e.Entries = {{"mode", "dig%65st"}, {"mode", "otro"}, {"x", "100%"}, {"Mode", "nada"},
               {"y", "a+b"}};
  EXPECT_EQ(e.Get("mode"), std::make_pair(std::string("digest"), true));
  EXPECT_EQ(e.Get("x"), std::make_pair(std::string("100%"), true));
  EXPECT_EQ(e.Get("y"), std::make_pair(std::string("a b"), true));
  EXPECT_EQ(e.Get("MODE"), std::make_pair(std::string(""), false));
  EXPECT_EQ(e.Get("zz"), std::make_pair(std::string(""), false));
}

TEST(Envelope, ValidarV2) {
  auto con = [](std::vector<EnvelopeEntry> entradas, std::string v = "2_0") {
    Envelope e;
    e.Version = std::move(v);
    e.Entries = std::move(entradas);
    return e.ValidarV2();
  };
  EXPECT_TRUE(con({{"mode", "digest"}}));
  EXPECT_TRUE(con({{"otro", "1"}, {"mode", "d%69gest"}}));
  EXPECT_TRUE(con({{"mode", "digest"}, {"mode", "full"}}));

  auto viejo = con({{"mode", "digest"}, {"dat", ""}});
  ASSERT_FALSE(viejo);
  EXPECT_TRUE(Is(viejo.error(), ErrServidorNoSoporta));
  EXPECT_EQ(viejo.error().mensaje(),
            "el servidor no soporta esta versión del firmador (Sellomar 1.8.0): todavía manda el "
            "documento completo. Contactá a soporte para que actualicen el sistema");

  auto mayus = con({{"mode", "DIGEST"}}, "2_0");
  ASSERT_FALSE(mayus);
  EXPECT_EQ(mayus.error().mensaje(),
            "el envelope no declara mode=digest (v=\"2_0\", mode=\"DIGEST\"): no se puede firmar");
  auto primera = con({{"mode", "full"}, {"mode", "digest"}}, "");
  ASSERT_FALSE(primera);
  EXPECT_EQ(primera.error().mensaje(),
            "el envelope no declara mode=digest (v=\"\", mode=\"full\"): no se puede firmar");
  auto sinModo = con({}, "1_0");
  ASSERT_FALSE(sinModo);
  EXPECT_EQ(sinModo.error().mensaje(),
            "el envelope no declara mode=digest (v=\"1_0\", mode=\"\"): no se puede firmar");
  EXPECT_FALSE(Is(sinModo.error(), ErrServidorNoSoporta));
}

TEST(Manifest, ValidarV2) {
  for (const char* v : {"", "1_2"}) {
    Manifest m;
    m.Version = v;
    EXPECT_TRUE(m.ValidarV2()) << v;
  }
  for (const char* v : {"1_0", "1_3", "1_2 ", "2"}) {
    Manifest m;
    m.Version = v;
    auto r = m.ValidarV2();
    ASSERT_FALSE(r) << v;
    EXPECT_TRUE(Is(r.error(), ErrServidorNoSoporta));
  }
}

TEST(B64Tolerante, CuatroVariantes) {
  const Bytes datos = {0xfb, 0xff, 0xbf, 0x01};  // "+/+/AQ" / "-_-_AQ"
  struct Caso {
    std::string texto;
  };
  for (const std::string t : {"+/+/AQ==", "+/+/AQ", "-_-_AQ==", "-_-_AQ", "  -_-_\r\nAQ \n",
                              "+/+/\r\nAQ=="}) {
    auto r = decodificarB64Tolerante(t);
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(*r, datos) << t;
  }
}

TEST(B64Tolerante, Fallas) {
  auto vacio = decodificarB64Tolerante("   \t\n ");
  ASSERT_FALSE(vacio);
  EXPECT_EQ(vacio.error().mensaje(), "vacío");
  EXPECT_EQ(decodificarB64Tolerante("").error().mensaje(), "vacío");
  // Mixed alphabets fail every variant; the error is the fourth variant's.
  auto mezcla = decodificarB64Tolerante("+/-_AQ");
  ASSERT_FALSE(mezcla);
  EXPECT_EQ(mezcla.error().mensaje(),
            base64::Decodificar("+/-_AQ", base64::Alfabeto::URL, false).error().mensaje());
  EXPECT_FALSE(decodificarB64Tolerante("ab cd"));
  EXPECT_FALSE(decodificarB64Tolerante("AQ=*"));
}

}  // namespace
}  // namespace sellomar::storage
