// The servlet client against the local test server: the form on the wire, the
// version headers, the judging of answers, the size limit, the time limit,
// TLS, connection reuse and the redirect rule.
#include <gtest/gtest.h>

#include <cstdlib>

#include "comun/formato.h"
#include "red.h"
#include "storage/client.h"
#include "storage/digest.h"

namespace sellomar::storage {
namespace {

using namespace std::chrono_literals;
using prueba::Falla;
using prueba::Servidor;
using namespace prueba_red;

// The tests speak to loopback servers directly, whatever proxy the machine sets.
class SinProxies : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY"}) {
      unsetenv(v);
    }
  }
};
[[maybe_unused]] const auto* const kSinProxies =
    ::testing::AddGlobalTestEnvironment(new SinProxies);

// Only the loopback hosts that the tests use.
bool ReglaLocal(const std::string& url) {
  return url.starts_with("http://127.0.0.1:") || url.starts_with("https://localhost:") ||
         url.starts_with("http://localhost:");
}

class Cliente : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv.Iniciar()) << srv.MotivoError();
    ConfiarSoloEnCA(CA());
    FijarLimiteDeTiempo(30s);
    FijarReglaDeRedireccion({});
  }
  void TearDown() override {
    VerificarHeadersDeVersion(srv.Diario());
    FijarReglaDeRedireccion({});
    FijarLimiteDeTiempo(30s);
    ConfiarSoloEnCA(CA());
  }
  // The storage endpoint answers this for the id.
  void Responder(const std::string& id, int estado, std::string cuerpo, std::string op = "") {
    Falla f;
    f.id = id;
    f.op = std::move(op);
    f.estado = estado;
    f.cuerpo = std::move(cuerpo);
    srv.AgregarFalla(f);
  }
  Servidor srv;
};

TEST_F(Cliente, CancelLlevaElFormularioExactoYLosHeaders) {
  Responder("abc", 200, "OK");
  ASSERT_TRUE(PostCancel(srv.URLStorage(), "abc"));
  const auto d = srv.Diario();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].metodo, "POST");
  EXPECT_EQ(d[0].ruta, "/st");
  EXPECT_EQ(d[0].cuerpo, "dat=CANCEL&id=abc&op=put&v=1_0");
  EXPECT_EQ(d[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(d[0].Header("X-Sellomar-Version"), "1.8.0");
  EXPECT_EQ(d[0].Header("User-Agent"), "Sellomar/1.8.0");
  EXPECT_EQ(d[0].Header("Cookie"), "");
  EXPECT_NE(d[0].Header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_F(Cliente, PalabrasDeTandaYFormularioDeGet) {
  Responder("t 1", 200, "OK");
  ASSERT_TRUE(PostBatchStatus(srv.URLStorage(), "t 1", "BATCH_CANCEL"));
  ASSERT_TRUE(PostBatchStatus(srv.URLStorage(), "t 1", "BATCH_FAILED"));
  Responder("x/y", 200, "algo");
  ASSERT_TRUE(Get(srv.URLRetriever() + "?a=1", "x/y"));
  const auto d = srv.Diario();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].cuerpo, "dat=BATCH_CANCEL&id=t+1&op=put&v=1_0");
  EXPECT_EQ(d[1].cuerpo, "dat=BATCH_FAILED&id=t+1&op=put&v=1_0");
  EXPECT_EQ(d[2].cuerpo, "id=x%2Fy&op=get&v=1_0");
  EXPECT_EQ(d[2].objetivo, "/rt?a=1");  // the endpoint URL is used as given
  EXPECT_EQ(d[2].metodo, "POST");

  // Dot segments of the path are sent as written, not resolved.
  srv.LimpiarDiario();
  ASSERT_TRUE(Get(srv.Base() + "/rt/../rt/./x?b=2", "x/y"));
  ASSERT_EQ(srv.Diario().size(), 1u);
  EXPECT_EQ(srv.Diario()[0].objetivo, "/rt/../rt/./x?b=2");
}

TEST_F(Cliente, CertificadoLlegaEnteroAlServidor) {
  auto firma = srv.CrearFirma("documento");
  const Bytes der = DERDe(SELLOMAR_TESTCA_DIR "/servidor.pem");
  ASSERT_GT(der.size(), 500u);
  ASSERT_TRUE(PostCert(srv.URLStorage(), firma.sessionid, der));
  EXPECT_EQ(srv.Certificado(firma.sessionid), TextoDe(der));
  EXPECT_TRUE(srv.Diario().at(0).cuerpo.starts_with("dat=CERT%3A"));
}

TEST_F(Cliente, RespuestasDelPut) {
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
  };
  for (const auto& c : casos) {
    srv.QuitarFallas();
    Responder("abc", c.estado, c.cuerpo);
    auto r = Put(srv.URLStorage(), "abc", "CANCEL");
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.estado << " " << Citar(c.cuerpo) << ": " << r.error().mensaje();
    } else {
      ASSERT_FALSE(r) << c.estado << " " << Citar(c.cuerpo);
      EXPECT_EQ(r.error().mensaje(), c.error);
    }
  }
}

TEST_F(Cliente, RespuestasDelGet) {
  Responder("no", 404, "OK");
  auto r = Get(srv.URLRetriever(), "no");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "GET no: no encontrado (sesión expiró o id inválido)");

  Responder("error", 500, " \n<html>error</html>\r\n ");
  r = Get(srv.URLRetriever(), "error");
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(*r, "<html>error</html>");

  Responder("pend", 200, "\xE3\x80\x80PENDING\n\t");
  r = Get(srv.URLRetriever(), "pend");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "PENDING");

  // A redirect status without a target returns its body like any answer.
  Responder("sinDestino", 302, " <html>movido</html>\n");
  r = Get(srv.URLRetriever(), "sinDestino");
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(*r, "<html>movido</html>");

  Responder("vacio", 204, "");
  r = Get(srv.URLRetriever(), "vacio");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");

  // A long text answer, compressed on the way by the server, arrives whole.
  const std::string largo(300000, 'z');
  Responder("largo", 200, largo);
  r = Get(srv.URLRetriever(), "largo");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, largo);
}

TEST_F(Cliente, UnUserAgentPrevioSaleReemplazado) {
  Responder("abc", 200, "OK");
  PeticionHTTP p;
  p.metodo = "POST";
  p.url = srv.URLStorage();
  p.cuerpo = "dat=CANCEL&id=abc&op=put&v=1_0";
  p.headers = {{"User-Agent", "Navegador/1"}, {"X-Sellomar-Version", "0.0.1"}};
  p.fin = std::chrono::steady_clock::now() + 10s;
  p.maxCuerpo = 100;
  auto r = agregaLaVersion{}.RoundTrip(p);
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(r->estado, 200);
  EXPECT_EQ(srv.Diario().at(0).Header("User-Agent"), "Sellomar/1.8.0");
  EXPECT_EQ(srv.Diario().at(0).Header("X-Sellomar-Version"), "1.8.0");
}

TEST_F(Cliente, LimiteDeCincuentaMB) {
  constexpr std::size_t kLimite = 52'428'800;
  srv.RespuestaGrande("justo", kLimite);
  auto r = Get(srv.URLRetriever(), "justo");
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(r->size(), kLimite);
  r = {};

  srv.RespuestaGrande("uno-mas", kLimite + 1);
  r = Get(srv.URLRetriever(), "uno-mas");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(),
            "GET uno-mas: el servidor mandó más de 50 MB — descarte por las dudas");
}

TEST_F(Cliente, UnaRespuestaSinFinSeCortaAlPasarElLimite) {
  // The reading stops right after the limit: the server cannot push the
  // whole gigabyte it announced, so memory stays bounded.
  Crudo crudo(Crudo::Modo::CuerpoSinFin);
  auto r = Get(crudo.URL(), "inmenso");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(),
            "GET inmenso: el servidor mandó más de 50 MB — descarte por las dudas");
  // 50 MiB and one more byte, plus what the two socket buffers hold.
  EXPECT_LT(crudo.Enviados(), 80ull * 1024 * 1024) << "the client kept reading";
}

TEST_F(Cliente, UnServidorQueNoContestaAgotaElTiempo) {
  Crudo mudo(Crudo::Modo::Silencio);
  FijarLimiteDeTiempo(300ms);
  auto g = Get(mudo.URL(), "abc");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().mensaje().starts_with("GET abc: Timeout was reached")) << g.error().mensaje();
  ASSERT_TRUE(g.error().causa());
  auto p = Put(mudo.URL(), "abc", "CANCEL");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().mensaje().starts_with("PUT abc: Timeout was reached")) << p.error().mensaje();
  EXPECT_GE(mudo.Aceptadas(), 1);
}

TEST_F(Cliente, UnaRespuestaLentaSeCortaConElLimite) {
  srv.Demorar("rt", 5000, "lento");
  FijarLimiteDeTiempo(300ms);
  auto g = Get(srv.URLRetriever(), "lento");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().mensaje().starts_with("GET lento: Timeout was reached"));
}

TEST_F(Cliente, SinServidorNoHayRespuesta) {
  auto p = Put("http://127.0.0.1:1/st", "abc", "CANCEL");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().mensaje().starts_with("PUT abc: ")) << p.error().mensaje();
  EXPECT_NE(p.error().mensaje().find("onnect"), std::string::npos) << p.error().mensaje();
  auto g = Get("http://127.0.0.1:1/rt", "abc");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().mensaje().starts_with("GET abc: "));
  // Only http and https are spoken.
  auto f = Get("ftp://127.0.0.1/rt", "abc");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().mensaje().starts_with("GET abc: "));
}

TEST_F(Cliente, UnaRespuestaCortadaSeJuzgaPorLoQueLlego) {
  // The put's answer is judged by what arrived; the get reports the failure.
  Falla f;
  f.endpoint = "st";
  f.estado = 200;
  f.tamano = 2000;
  f.truncar = true;
  srv.AgregarFalla(f);
  auto p = Put(srv.URLStorage(), "abc", "CANCEL");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().mensaje().starts_with("PUT abc: status=200 body=\"AAAA"))
      << p.error().mensaje().substr(0, 80);

  Falla g = f;
  g.endpoint = "rt";
  srv.AgregarFalla(g);
  auto r = Get(srv.URLRetriever(), "abc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mensaje().starts_with("GET abc: ")) << r.error().mensaje();
  EXPECT_EQ(r.error().mensaje().find("AAAA"), std::string::npos);
}

// ------------------------------------------------------------------ TLS

TEST(ClienteTLS, ConfiaSoloEnLaCADePrueba) {
  Servidor srv(OpcionesTLS());
  ASSERT_TRUE(srv.Iniciar()) << srv.MotivoError();
  auto firma = srv.CrearFirma("doc");
  ASSERT_TRUE(srv.Base().starts_with("https://localhost:"));

  ConfiarSoloEnCA(CA());
  auto r = FetchEnvelope(srv.URLRetriever(), firma.fileid);
  ASSERT_TRUE(r) << r.error().mensaje();

  // The system store does not know the test CA.
  ConfiarSoloEnCA("");
  auto sistema = Get(srv.URLRetriever(), firma.fileid);
  ASSERT_FALSE(sistema);
  EXPECT_TRUE(sistema.error().mensaje().starts_with("GET " + firma.fileid + ": "));
  ConfiarSoloEnCA(CA());

  // A certificate for another name than the one dialled is refused.
  auto porIP = Get("https://127.0.0.2:" + std::to_string(srv.Puerto()) + "/rt", firma.fileid);
  EXPECT_FALSE(porIP);  // the server listens on 127.0.0.1 only
  VerificarHeadersDeVersion(srv.Diario());
}

TEST(ClienteTLS, CertificadoAjenoRechazado) {
  Servidor ajeno(OpcionesTLS("ajeno"));
  ASSERT_TRUE(ajeno.Iniciar()) << ajeno.MotivoError();
  ConfiarSoloEnCA(CA());
  auto r = Put(ajeno.URLStorage(), "abc", "CANCEL");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mensaje().starts_with("PUT abc: ")) << r.error().mensaje();
  EXPECT_NE(r.error().mensaje().find("SSL"), std::string::npos) << r.error().mensaje();
  EXPECT_TRUE(ajeno.Diario().empty()) << "the form reached an untrusted server";
}

TEST(ClienteTLS, MuchosGetsUnaSolaConexion) {
  Servidor srv(OpcionesTLS());
  ASSERT_TRUE(srv.Iniciar()) << srv.MotivoError();
  ConfiarSoloEnCA(CA());
  auto firma = srv.CrearFirma("doc");
  for (int i = 0; i < 25; ++i) {
    auto r = Get(srv.URLRetriever(), firma.fileid);
    ASSERT_TRUE(r) << r.error().mensaje();
  }
  Falla ok;
  ok.endpoint = "st";
  ok.estado = 200;
  ok.cuerpo = "OK";
  srv.AgregarFalla(ok);
  ASSERT_TRUE(PostCancel(srv.URLStorage(), firma.sessionid));
  EXPECT_EQ(srv.Diario().size(), 26u);
  EXPECT_EQ(srv.Conexiones(), 1) << "one TLS handshake for the whole run";
  VerificarHeadersDeVersion(srv.Diario());
}

// ------------------------------------------------------------ redirects

TEST_F(Cliente, RedireccionMismoCuerpoYHeaders) {
  for (int estado : {307, 308}) {
    srv.QuitarFallas();
    srv.LimpiarDiario();
    FijarReglaDeRedireccion(ReglaLocal);
    srv.Redirigir("st", srv.URLStorage() + "?seguido=" + std::to_string(estado), estado, 1);
    Responder("abc", 200, "OK");
    ASSERT_TRUE(PostCancel(srv.URLStorage(), "abc")) << estado;
    const auto d = srv.Diario();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].estado, estado);
    EXPECT_EQ(d[1].objetivo, "/st?seguido=" + std::to_string(estado));
    EXPECT_EQ(d[1].metodo, "POST");
    EXPECT_EQ(d[1].cuerpo, "dat=CANCEL&id=abc&op=put&v=1_0");
    EXPECT_EQ(d[1].Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(d[1].Header("User-Agent"), "Sellomar/1.8.0");
    EXPECT_EQ(d[1].Header("X-Sellomar-Version"), "1.8.0");
  }
}

TEST_F(Cliente, Redireccion301302303PasaAGetSinCuerpo) {
  FijarReglaDeRedireccion(ReglaLocal);
  for (int estado : {301, 302, 303}) {
    srv.LimpiarDiario();
    srv.QuitarFallas();
    srv.Redirigir("st", "/st?como=get", estado, 1);  // a relative target
    auto r = Put(srv.URLStorage(), "abc", "CANCEL");
    ASSERT_FALSE(r);  // the server only takes POST
    EXPECT_EQ(r.error().mensaje(), "PUT abc: status=405 body=\"solo POST\"") << estado;
    const auto d = srv.Diario();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[1].metodo, "GET") << estado;
    EXPECT_EQ(d[1].objetivo, "/st?como=get");
    EXPECT_EQ(d[1].cuerpo, "");
    EXPECT_EQ(d[1].Header("Content-Type"), "");
    EXPECT_EQ(d[1].Header("User-Agent"), "Sellomar/1.8.0");
  }
}

TEST_F(Cliente, LaReglaRecibeLaDireccionAbsoluta) {
  std::vector<std::string> vistas;
  FijarReglaDeRedireccion([&](const std::string& url) {
    vistas.push_back(url);
    return true;
  });
  srv.Redirigir("st", "otra?x=1", 307, 1);
  Responder("abc", 200, "OK");
  ASSERT_TRUE(PostCancel(srv.URLStorage(), "abc"));
  ASSERT_EQ(vistas.size(), 1u);
  EXPECT_EQ(vistas[0], srv.Base() + "/otra?x=1");
}

TEST_F(Cliente, SinReglaNingunaRedireccion) {
  srv.Redirigir("st", srv.URLStorage() + "?x", 307);
  Responder("abc", 200, "OK");
  auto r = PostCancel(srv.URLStorage(), "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "PUT abc: redirección rechazada a " +
                                     Citar(srv.URLStorage() + "?x") +
                                     ": el servidor no está autorizado");
  EXPECT_EQ(srv.Diario().size(), 1u);
}

TEST_F(Cliente, RedireccionAUnHostAjenoNoEntregaNada) {
  prueba::Opciones o;
  o.host = "127.0.0.2";
  Servidor ajeno(o);
  ASSERT_TRUE(ajeno.Iniciar()) << ajeno.MotivoError();
  ASSERT_TRUE(ajeno.Base().starts_with("http://127.0.0.2:"));
  FijarReglaDeRedireccion(ReglaLocal);
  auto firma = srv.CrearFirma("doc");
  const Bytes der = DERDe(SELLOMAR_TESTCA_DIR "/servidor.pem");
  for (int estado : {307, 308, 301, 302, 303}) {
    srv.QuitarFallas();
    srv.LimpiarDiario();
    srv.Redirigir("st", ajeno.URLStorage(), estado);
    srv.Redirigir("rt", ajeno.URLRetriever(), estado);
    auto p = PostCert(srv.URLStorage(), firma.sessionid, der);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().mensaje(), "PUT " + firma.sessionid + ": redirección rechazada a " +
                                       Citar(ajeno.URLStorage()) +
                                       ": el servidor no está autorizado");
    auto f = PostFirmas(srv.URLStorage(), firma.sessionid, {{firma.fileid, "AAAA"}});
    ASSERT_FALSE(f);
    auto g = Get(srv.URLRetriever(), firma.fileid);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().mensaje().starts_with("GET " + firma.fileid + ": redirección rechazada"));
    EXPECT_EQ(srv.Diario().size(), 3u);
  }
  EXPECT_TRUE(ajeno.Diario().empty()) << "the form reached a host outside the list";
}

TEST(ClienteRedireccion, DeHttpsAHttpRechazada) {
  Servidor seguro(OpcionesTLS());
  ASSERT_TRUE(seguro.Iniciar()) << seguro.MotivoError();
  Servidor plano;
  ASSERT_TRUE(plano.Iniciar()) << plano.MotivoError();
  ConfiarSoloEnCA(CA());
  FijarReglaDeRedireccion([](const std::string&) { return true; });  // the rule alone allows it
  seguro.Redirigir("st", plano.URLStorage(), 307);
  auto r = PostCancel(seguro.URLStorage(), "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "PUT abc: redirección de https a http rechazada");
  // Even to the same host name.
  seguro.QuitarFallas();
  seguro.Redirigir("st", "http://localhost:" + std::to_string(plano.Puerto()) + "/st", 308);
  r = PostCancel(seguro.URLStorage(), "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "PUT abc: redirección de https a http rechazada");
  EXPECT_TRUE(plano.Diario().empty());
  // Only http and https targets.
  seguro.QuitarFallas();
  seguro.Redirigir("rt", "file:///etc/passwd", 307);
  auto g = Get(seguro.URLRetriever(), "abc");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().mensaje().starts_with("GET abc: redirección rechazada a \"file:///etc/passwd\""))
      << g.error().mensaje();
  FijarReglaDeRedireccion({});
  VerificarHeadersDeVersion(seguro.Diario());
}

TEST_F(Cliente, DiezRedireccionesSiOnceNo) {
  FijarReglaDeRedireccion(ReglaLocal);
  srv.Redirigir("st", srv.URLStorage(), 307, 10);
  Responder("abc", 200, "OK");
  ASSERT_TRUE(PostCancel(srv.URLStorage(), "abc"));
  EXPECT_EQ(srv.Diario().size(), 11u);

  srv.QuitarFallas();
  srv.LimpiarDiario();
  srv.Redirigir("st", srv.URLStorage(), 307, 11);
  Responder("abc", 200, "OK");
  auto r = PostCancel(srv.URLStorage(), "abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "PUT abc: demasiadas redirecciones (más de 10)");
  EXPECT_EQ(srv.Diario().size(), 11u);
}

TEST_F(Cliente, ElLimiteDeTiempoCubreLasRedirecciones) {
  // Each hop is quick but together they pass the limit.
  FijarReglaDeRedireccion(ReglaLocal);
  FijarLimiteDeTiempo(400ms);
  Falla f;
  f.endpoint = "rt";
  f.demoraMs = 150;
  f.redirigirA = srv.URLRetriever();
  f.estado = 307;
  srv.AgregarFalla(f);
  auto r = Get(srv.URLRetriever(), "abc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mensaje().starts_with("GET abc: ")) << r.error().mensaje();
  EXPECT_LE(srv.Diario().size(), 4u);
}

// ------------------------------------------------------ envelope and manifest

class Retriever : public Cliente {};

std::string B64(std::string_view s) { return base64::Codificar(s, base64::Alfabeto::Estandar, true); }

TEST_F(Retriever, EnvelopeDelServidor) {
  auto firma = srv.CrearFirma("doc");
  auto e = FetchEnvelope(srv.URLRetriever(), firma.fileid);
  ASSERT_TRUE(e) << e.error().mensaje();
  EXPECT_EQ(e->XMLName, "op");
  EXPECT_EQ(e->Version, "2_0");
  EXPECT_TRUE(e->ValidarV2());
  EXPECT_EQ(srv.Diario().at(0).id, firma.fileid);
  EXPECT_EQ(srv.Diario().at(0).op, "get");

  prueba::Sobre viejo;
  viejo.entradas = {{"mode", "digest"}, {"dat", ""}};
  srv.FijarSobre(firma.fileid, viejo);
  e = FetchEnvelope(srv.URLRetriever(), firma.fileid);
  ASSERT_TRUE(e);
  auto v = e->ValidarV2();
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrServidorNoSoporta));
}

TEST_F(Retriever, EnvelopeBase64) {
  auto firma = srv.CrearFirma("doc");
  const std::string xml =
      "<op v=\"2_0\"><e k=\"mode\" v=\"digest\"/><e k=\"relleno\" v=\"" + std::string(200, 'r') +
      "\"/></op>";
  std::string enLineas = B64(xml);
  for (std::size_t i = 76; i < enLineas.size(); i += 78) enLineas.insert(i, "\r\n");
  struct Caso {
    std::string respuesta;
    bool ok;
  };
  std::string corto = "<op><e k=\"mode\" v=\"digest\"/></op>";
  while (corto.size() % 3 == 0) corto += "\n";
  std::string sinRelleno = B64(corto);
  ASSERT_TRUE(sinRelleno.ends_with("="));
  while (sinRelleno.ends_with("=")) sinRelleno.pop_back();
  const Caso casos[] = {
      {enLineas, true},
      {sinRelleno, false},
      {base64::Codificar(xml, base64::Alfabeto::URL, true), false},
      {"no es base64!", false},
  };
  for (const auto& c : casos) {
    prueba::Sobre s;
    s.respuesta = c.respuesta;
    srv.FijarSobre(firma.fileid, s);
    auto e = FetchEnvelope(srv.URLRetriever(), firma.fileid);
    if (c.ok) {
      ASSERT_TRUE(e) << e.error().mensaje();
      EXPECT_EQ(e->Entries.size(), 2u);
    } else {
      ASSERT_FALSE(e) << c.respuesta;
      EXPECT_TRUE(e.error().mensaje().starts_with("el retriever no devolvió base64 válido: "))
          << e.error().mensaje();
    }
  }
}

TEST_F(Retriever, EnvelopeMalformadoYErroresDelGet) {
  auto firma = srv.CrearFirma("doc");
  prueba::Sobre s;
  s.xml = "<sobre/>";
  srv.FijarSobre(firma.fileid, s);
  auto e = FetchEnvelope(srv.URLRetriever(), firma.fileid);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().mensaje(),
            "XML malformado en el envelope: se esperaba el elemento <op> y vino <sobre>");
  s.xml = "";
  srv.FijarSobre(firma.fileid, s);
  e = FetchEnvelope(srv.URLRetriever(), firma.fileid);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().mensaje().starts_with("XML malformado en el envelope: "));

  auto nada = FetchEnvelope(srv.URLRetriever(), "desconocido");
  ASSERT_FALSE(nada);
  EXPECT_EQ(nada.error().mensaje(), "GET desconocido: no encontrado (sesión expiró o id inválido)");
  auto m = FetchManifest(srv.URLRetriever(), "desconocido");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().mensaje(), "GET desconocido: no encontrado (sesión expiró o id inválido)");
}

TEST_F(Retriever, ManifiestoDelServidor) {
  auto tanda = srv.CrearTanda({"a", "b", "c"});
  auto m = FetchManifest(srv.URLRetriever(), tanda.manifest);
  ASSERT_TRUE(m) << m.error().mensaje();
  EXPECT_TRUE(m->ValidarV2());
  EXPECT_EQ(m->Count, 3);
  ASSERT_EQ(m->Items.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m->Items[i].FileID, tanda.docs[i].fileid);
    EXPECT_EQ(m->Items[i].SessionID, tanda.docs[i].sessionid);
  }
}

TEST_F(Retriever, ManifiestoConteos) {
  auto tanda = srv.CrearTanda({"a", "b", "c"});
  auto items = [](int n) {
    std::vector<std::pair<std::string, std::string>> v;
    for (int i = 0; i < n; ++i) v.emplace_back("f" + std::to_string(i), "s" + std::to_string(i));
    return v;
  };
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
    prueba::Manifiesto man;
    man.items = items(c.items);
    man.n = c.n;
    man.sinN = !c.n.has_value();
    srv.FijarManifiesto(tanda.manifest, man);
    auto m = FetchManifest(srv.URLRetriever(), tanda.manifest);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.items << " " << c.n.value_or("-") << ": " << m.error().mensaje();
      EXPECT_EQ(m->Items.size(), static_cast<std::size_t>(c.items));
    } else {
      ASSERT_FALSE(m) << c.items << " " << c.n.value_or("-");
      EXPECT_EQ(m.error().mensaje(), c.error);
    }
  }
}

TEST_F(Retriever, ManifiestoVersionesYBase64) {
  auto tanda = srv.CrearTanda({"a"});
  for (const char* v : {"1_0", "1_3"}) {
    prueba::Manifiesto man;
    man.version = v;
    srv.FijarManifiesto(tanda.manifest, man);
    auto m = FetchManifest(srv.URLRetriever(), tanda.manifest);
    ASSERT_TRUE(m) << m.error().mensaje();
    auto r = m->ValidarV2();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrServidorNoSoporta));
  }
  prueba::Manifiesto sinVersion;
  sinVersion.xml = "<m:batch xmlns:m=\"urn:x\" n=\"1\"><m:d fileid=\"f\" id=\"s\"/></m:batch>";
  srv.FijarManifiesto(tanda.manifest, sinVersion);
  auto m = FetchManifest(srv.URLRetriever(), tanda.manifest);
  ASSERT_TRUE(m) << m.error().mensaje();
  EXPECT_TRUE(m->ValidarV2());
  EXPECT_EQ(m->Items.at(0).SessionID, "s");

  prueba::Manifiesto roto;
  roto.respuesta = "PENDING";
  srv.FijarManifiesto(tanda.manifest, roto);
  m = FetchManifest(srv.URLRetriever(), tanda.manifest);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().mensaje().starts_with("el retriever no devolvió base64 válido: "));
  roto.respuesta.reset();
  roto.xml = "<op/>";
  srv.FijarManifiesto(tanda.manifest, roto);
  m = FetchManifest(srv.URLRetriever(), tanda.manifest);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().mensaje(),
            "XML malformado en el manifiesto: se esperaba el elemento <batch> y vino <op>");
}

}  // namespace
}  // namespace sellomar::storage
