// The exchange rule and the servlet operations over a transport table: how
// answers are judged, which redirects are followed and how, and how the
// envelope and the manifest are fetched and decoded.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "comun/base64.h"
#include "comun/formato.h"
#include "storage/servlet.h"
#include "tabla.h"

namespace sellomar::storage {
namespace {

using prueba_tabla::Header;
using prueba_tabla::Tabla;

const std::string kSt = "https://st.example/st";
const std::string kRt = "https://rt.example/rt";

class Protocolo : public ::testing::Test {
 protected:
  Tabla tabla;
  Cliente cliente = tabla.ClienteDePrueba();
};

TEST_F(Protocolo, RespuestasDelPut) {
  struct Caso {
    int estado;
    std::string cuerpo;
    std::string error;  // empty: success
  };
  const Caso casos[] = {
      {200, "OK", ""},
      {200, "  OK  ", ""},
      {200, "OK\n", ""},
      {200, "\r\n\xE2\x80\x83OK\xC2\xA0", ""},
      {200, "ok", "PUT abc: status=200 body=\"ok\""},
      {201, "OK", "PUT abc: status=201 body=\"OK\""},
      {200, "OK.", "PUT abc: status=200 body=\"OK.\""},
      {200, "", "PUT abc: status=200 body=\"\""},
      {500, "ERROR\n", "PUT abc: status=500 body=\"ERROR\\n\""},
      {404, " OK ", "PUT abc: status=404 body=\" OK \""},
      // A redirect status without a target is an answer like any other.
      {302, "movido", "PUT abc: status=302 body=\"movido\""},
      {307, " OK ", "PUT abc: status=307 body=\" OK \""},
      // Control bytes are quoted as escapes; a long answer as a short excerpt.
      {500, "\x1b[2J\aERROR", "PUT abc: status=500 body=\"\\x1b[2J\\aERROR\""},
      {500, std::string(300, 'x'),
       "PUT abc: status=500 body=\"" + std::string(200, 'x') + "…\""},
      // The answer is read up to 4 KiB: "OK" fills it exactly, one byte more
      // is refused whatever the rest says.
      {200, "OK" + std::string(4094, ' '), ""},
      {200, "OK" + std::string(4095, ' '),
       "PUT abc: status=200 body=\"OK" + std::string(198, ' ') +
           "…\" — la respuesta pasa de 4096 bytes y se esperaba OK"},
  };
  for (const auto& c : casos) {
    tabla.Limpiar();
    tabla.Responder(kSt, c.estado, c.cuerpo);
    auto r = Put(cliente, kSt, "abc", "CANCEL");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.estado << " " << Citar(c.cuerpo) << ": " << r.error().mensaje();
    } else {
      ASSERT_FALSE(r) << c.estado << " " << Citar(c.cuerpo);
      EXPECT_EQ(r.error().mensaje(), c.error);
    }
    ASSERT_EQ(tabla.Vistas().size(), 1u);
    EXPECT_EQ(tabla.Vistas()[0].cuerpo, "dat=CANCEL&id=abc&op=put&v=1_0");
  }
}

TEST_F(Protocolo, ElTransporteDelClienteRecibeLaPeticionSellada) {
  tabla.Responder(kRt, 500, " \n<html>error</html>\r\n ");
  auto r = Get(cliente, kRt, "x/y");
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(*r, "<html>error</html>");
  ASSERT_EQ(tabla.Vistas().size(), 1u);
  const PeticionHTTP& p = tabla.Vistas()[0];
  EXPECT_EQ(p.metodo, "POST");
  EXPECT_EQ(p.url, kRt);
  EXPECT_EQ(p.cuerpo, "id=x%2Fy&op=get&v=1_0");
  EXPECT_EQ(Header(p, "Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(Header(p, "User-Agent"), "Sellomar/1.8.0");
  EXPECT_EQ(Header(p, "X-Sellomar-Version"), "1.8.0");
  EXPECT_TRUE(p.cortarEn404);
  EXPECT_EQ(p.maxCuerpo, 52'428'800u);
  EXPECT_EQ(p.limiteConexion, std::chrono::seconds(10));

  // The transport's own failure is the exchange's.
  tabla.Fallar(kSt, "Could not resolve host");
  auto c = PostCancel(cliente, kSt, "abc");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().mensaje(), "PUT abc: Could not resolve host");
  ASSERT_TRUE(c.error().causa());
}

TEST_F(Protocolo, LosLimitesPropiosLleganAlTransporte) {
  // No override: 30 s for the whole exchange, 10 s for connecting.
  tabla.Responder(kSt, 200, "OK");
  const auto antes = std::chrono::steady_clock::now();
  ASSERT_TRUE(Put(cliente, kSt, "abc", "CANCEL"));
  const auto despues = std::chrono::steady_clock::now();
  ASSERT_EQ(tabla.Vistas().size(), 1u);
  const auto& p = tabla.Vistas()[0];
  EXPECT_GE(p.fin, antes + std::chrono::seconds(30));
  EXPECT_LE(p.fin, despues + std::chrono::seconds(30));
  EXPECT_EQ(p.limiteConexion, std::chrono::seconds(10));
}

TEST_F(Protocolo, SinReglaNingunaRedireccion) {
  tabla.Redirigir(kSt, 307, kSt + "?x");
  tabla.Responder(kSt + "?x", 200, "OK");
  auto r = PostCancel(cliente, kSt, "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "PUT abc: redirección rechazada a " + Citar(kSt + "?x") +
                                     ": el servidor no está autorizado");
  EXPECT_EQ(tabla.Vistas().size(), 1u);

  // A rule that refuses the target: the same.
  tabla.Limpiar();
  cliente.reglaRedireccion = [](const std::string& url) { return url.starts_with(kRt); };
  tabla.Redirigir(kSt, 308, "https://otro.example/st");
  r = PostCancel(cliente, kSt, "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "PUT abc: redirección rechazada a \"https://otro.example/st\": el "
                                 "servidor no está autorizado");
  EXPECT_EQ(tabla.Vistas().size(), 1u);
}

TEST_F(Protocolo, DeHttpsAHttpRechazadaYSoloHttpOHttps) {
  cliente.reglaRedireccion = [](const std::string&) { return true; };  // the rule alone allows it
  for (const std::string destino : {"http://st.example/st", "http://localhost:8080/st"}) {
    tabla.Limpiar();
    tabla.Redirigir(kSt, 307, destino);
    auto r = PostCancel(cliente, kSt, "abc");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensaje(), "PUT abc: redirección de https a http rechazada");
    EXPECT_EQ(tabla.Vistas().size(), 1u);
  }
  tabla.Limpiar();
  tabla.Redirigir(kRt, 307, "file:///etc/passwd");
  auto g = Get(cliente, kRt, "abc");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().mensaje(), "GET abc: redirección rechazada a \"file:///etc/passwd\": no es "
                                 "una dirección http o https");

  // From http, both are fine.
  tabla.Limpiar();
  tabla.Redirigir("http://127.0.0.1:9/st", 307, "http://127.0.0.1:9/st2");
  tabla.Responder("http://127.0.0.1:9/st2", 200, "OK");
  EXPECT_TRUE(PostCancel(cliente, "http://127.0.0.1:9/st", "abc"));
}

TEST_F(Protocolo, Redireccion307308MismoCuerpo301302303PasaAGetSinCuerpo) {
  cliente.reglaRedireccion = [](const std::string&) { return true; };
  struct Caso {
    long estado;
    std::string metodo;
    bool conCuerpo;
  };
  for (const Caso& c : {Caso{307, "POST", true}, Caso{308, "POST", true}, Caso{301, "GET", false},
                        Caso{302, "GET", false}, Caso{303, "GET", false}}) {
    SCOPED_TRACE(c.estado);
    tabla.Limpiar();
    tabla.Redirigir(kSt, c.estado, kSt + "?seguido");
    tabla.Responder(kSt + "?seguido", 200, "OK");
    ASSERT_TRUE(PostCancel(cliente, kSt, "abc"));
    const auto& v = tabla.Vistas();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].url, kSt + "?seguido");
    EXPECT_EQ(v[1].metodo, c.metodo);
    EXPECT_EQ(v[1].cuerpo, c.conCuerpo ? "dat=CANCEL&id=abc&op=put&v=1_0" : "");
    EXPECT_EQ(Header(v[1], "Content-Type"),
              c.conCuerpo ? "application/x-www-form-urlencoded" : "");
    EXPECT_EQ(Header(v[1], "User-Agent"), "Sellomar/1.8.0");
    EXPECT_EQ(Header(v[1], "X-Sellomar-Version"), "1.8.0");
    EXPECT_EQ(v[1].fin, v[0].fin) << "one time limit for the whole exchange";
  }
}

TEST_F(Protocolo, DiezRedireccionesSiOnceNo) {
  cliente.reglaRedireccion = [](const std::string&) { return true; };
  tabla.Redirigir(kSt, 307, kSt, 10);
  tabla.Responder(kSt, 200, "OK");
  ASSERT_TRUE(PostCancel(cliente, kSt, "abc"));
  EXPECT_EQ(tabla.Vistas().size(), 11u);

  tabla.Limpiar();
  tabla.Redirigir(kSt, 307, kSt, 11);
  tabla.Responder(kSt, 200, "OK");
  auto r = PostCancel(cliente, kSt, "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "PUT abc: demasiadas redirecciones (más de 10)");
  EXPECT_EQ(tabla.Vistas().size(), 11u);
}

// ------------------------------------------------------ envelope and manifest

std::string B64(std::string_view s) {
  return base64::Codificar(s, base64::Alfabeto::Estandar, true);
}

TEST_F(Protocolo, EnvelopeBase64) {
  const std::string xml =
      "<op v=\"2_0\"><e k=\"mode\" v=\"digest\"/><e k=\"relleno\" v=\"" + std::string(200, 'r') +
      "\"/></op>";
  std::string enLineas = B64(xml);
  for (std::size_t i = 76; i < enLineas.size(); i += 78) enLineas.insert(i, "\r\n");
  std::string corto = "<op><e k=\"mode\" v=\"digest\"/></op>";
  while (corto.size() % 3 == 0) corto += "\n";
  std::string sinRelleno = B64(corto);
  ASSERT_TRUE(sinRelleno.ends_with("="));
  while (sinRelleno.ends_with("=")) sinRelleno.pop_back();
  struct Caso {
    std::string respuesta;
    bool ok;
  };
  const Caso casos[] = {
      {enLineas, true},
      {sinRelleno, false},
      {base64::Codificar(xml, base64::Alfabeto::URL, true), false},
      {"no es base64!", false},
  };
  for (const auto& c : casos) {
    tabla.Limpiar();
    tabla.Responder(kRt, 200, c.respuesta);
    auto e = FetchEnvelope(cliente, kRt, "F1");
    if (c.ok) {
      ASSERT_TRUE(e) << e.error().mensaje();
      EXPECT_EQ(e->Entries.size(), 2u);
      EXPECT_TRUE(e->ValidarV2());
    } else {
      ASSERT_FALSE(e) << c.respuesta;
      EXPECT_TRUE(e.error().mensaje().starts_with("el retriever no devolvió base64 válido: "))
          << e.error().mensaje();
    }
    EXPECT_EQ(tabla.Vistas().at(0).cuerpo, "id=F1&op=get&v=1_0");
  }
}

TEST_F(Protocolo, EnvelopeMalformadoYErroresDelGet) {
  tabla.Responder(kRt, 200, B64("<sobre/>"));
  auto e = FetchEnvelope(cliente, kRt, "F1");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().mensaje(),
            "XML malformado en el envelope: se esperaba el elemento <op> y vino <sobre>");
  tabla.Limpiar();
  tabla.Responder(kRt, 200, "");
  e = FetchEnvelope(cliente, kRt, "F1");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().mensaje().starts_with("XML malformado en el envelope: "));

  tabla.Limpiar();
  tabla.Responder(kRt, 404, B64("<op/>"));
  auto nada = FetchEnvelope(cliente, kRt, "desconocido");
  ASSERT_FALSE(nada);
  EXPECT_EQ(nada.error().mensaje(), "GET desconocido: no encontrado (sesión expiró o id inválido)");
  auto m = FetchManifest(cliente, kRt, "desconocido");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().mensaje(), "GET desconocido: no encontrado (sesión expiró o id inválido)");
}

// A manifest of `items` documents, with attribute n when given.
std::string Manifiesto(int items, const std::optional<std::string>& n,
                       const std::string& v = "1_2") {
  std::string xml = "<batch v=\"" + v + "\"";
  if (n) xml += " n=\"" + *n + "\"";
  xml += ">";
  for (int i = 0; i < items; ++i) {
    xml += "<d fileid=\"f" + std::to_string(i) + "\" id=\"s" + std::to_string(i) + "\"/>";
  }
  return B64(xml + "</batch>");
}

TEST_F(Protocolo, ManifiestoConteos) {
  struct Caso {
    int items;
    std::optional<std::string> n;  // nullopt: no attribute n
    std::string error;             // empty: accepted
  };
  const Caso casos[] = {
      {3, "3", ""},
      {3, "0", ""},
      {3, std::nullopt, ""},
      {3, "", ""},
      {3, "2", "el manifiesto dice 2 documentos pero trae 3"},
      {3, "-1", "el manifiesto dice -1 documentos pero trae 3"},
      {51, "51", "el manifiesto pide firmar 51 documentos y el máximo es 50"},
      {51, std::nullopt, "el manifiesto pide firmar 51 documentos y el máximo es 50"},
      {3, "51", "el manifiesto pide firmar 51 documentos y el máximo es 50"},
      {50, "50", ""},
      {0, "0", "el manifiesto no trae ningún documento"},
      {0, "3", "el manifiesto no trae ningún documento"},
      {3, "tres", "XML malformado en el manifiesto: el atributo n no es un número entero: \"tres\""},
  };
  for (const auto& c : casos) {
    tabla.Limpiar();
    tabla.Responder(kRt, 200, Manifiesto(c.items, c.n));
    auto m = FetchManifest(cliente, kRt, "M1");
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.items << " " << c.n.value_or("-") << ": " << m.error().mensaje();
      EXPECT_EQ(m->Items.size(), static_cast<std::size_t>(c.items));
      EXPECT_EQ(m->Items.back().SessionID, "s" + std::to_string(c.items - 1));
    } else {
      ASSERT_FALSE(m) << c.items << " " << c.n.value_or("-");
      EXPECT_EQ(m.error().mensaje(), c.error);
    }
  }
}

TEST_F(Protocolo, ManifiestoVersionesYBase64) {
  for (const char* v : {"1_0", "1_3"}) {
    tabla.Limpiar();
    tabla.Responder(kRt, 200, Manifiesto(1, "1", v));
    auto m = FetchManifest(cliente, kRt, "M1");
    ASSERT_TRUE(m) << m.error().mensaje();
    auto r = m->ValidarV2();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrServidorNoSoporta));
  }
  tabla.Limpiar();
  tabla.Responder(kRt, 200,
                  B64("<m:batch xmlns:m=\"urn:x\" n=\"1\"><m:d fileid=\"f\" id=\"s\"/></m:batch>"));
  auto m = FetchManifest(cliente, kRt, "M1");
  ASSERT_TRUE(m) << m.error().mensaje();
  EXPECT_TRUE(m->ValidarV2());
  EXPECT_EQ(m->Items.at(0).SessionID, "s");

  tabla.Limpiar();
  tabla.Responder(kRt, 200, "PENDING");
  m = FetchManifest(cliente, kRt, "M1");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().mensaje().starts_with("el retriever no devolvió base64 válido: "));
  tabla.Limpiar();
  tabla.Responder(kRt, 200, B64("<op/>"));
  m = FetchManifest(cliente, kRt, "M1");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().mensaje(),
            "XML malformado en el manifiesto: se esperaba el elemento <batch> y vino <op>");
}

}  // namespace
}  // namespace sellomar::storage
