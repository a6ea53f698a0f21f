// The servlet client against the local test server: the form on the wire, the
// version headers, the judging of answers, the size limit, the time limit,
// TLS, connection reuse and the redirect rule.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "comun/formato.h"
#include "red.h"
#include "storage/servlet.h"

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
    // Environment names are case-sensitive, so both spellings are cleared. The old values are not
    // put back: the change lasts for the rest of the process.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY"}) {
      unsetenv(v);
    }
  }
};
// Registration has to happen before RUN_ALL_TESTS, which the initializer of a namespace-scope
// variable ensures. The variable serves no other purpose. GoogleTest takes ownership of the
// object, so it must not be deleted here.
[[maybe_unused]] const auto* const kSinProxies =
    ::testing::AddGlobalTestEnvironment(new SinProxies);

// Only the loopback hosts that the tests use.
bool ReglaLocal(const std::string& url) {
  return url.starts_with("http://127.0.0.1:") || url.starts_with("https://localhost:") ||
         url.starts_with("http://localhost:");
}

// GoogleTest builds a new fixture object for each test, so faults added to the server, its journal
// and changes to the client's limits or rules do not leak from one test into the next.
class ContraServidor : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a server
  // that did not start. TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(srv.Iniciar()) << srv.MotivoError();
  }
  // Checks the version headers of whatever the journal holds at the end. A test that clears the
  // journal midway leaves its earlier requests out of this check.
  void TearDown() override { VerificarHeadersDeVersion(srv.Diario()); }
  // The storage endpoint answers this for the id.
  void Responder(const std::string& id, int estado, std::string cuerpo, std::string op = "") {
    // The fault names no endpoint, so the same helper also sets answers for gets, as
    // RespuestasDelGet does with the retriever URL.
    Falla f;
    f.id = id;
    f.op = std::move(op);
    f.estado = estado;
    f.cuerpo = std::move(cuerpo);
    srv.AgregarFalla(f);
  }
  Servidor srv;
  // Trusts the test CA; no redirect rule, the usual limits.
  Cliente cliente = ClienteDeCA();
};

TEST_F(ContraServidor, CancelLlevaElFormularioExactoYLosHeaders) {
  Responder("abc", 200, "OK");
  ASSERT_TRUE(PostCancel(cliente, srv.URLStorage(), "abc"));
  const auto d = srv.Diario();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].metodo, "POST");
  EXPECT_EQ(d[0].ruta, "/st");
  // The whole body is compared, so an extra field, a missing one or another order of the keys
  // fails the test.
  EXPECT_EQ(d[0].cuerpo, "dat=CANCEL&id=abc&op=put&v=1_0");
  EXPECT_EQ(d[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(d[0].Header("X-Sellomar-Version"), "1.8.0");
  EXPECT_EQ(d[0].Header("User-Agent"), "Sellomar/1.8.0");
  EXPECT_EQ(d[0].Header("Cookie"), "");
  // The tests with compressed answers need this offer: a server should not send gzip to a client
  // that does not announce it.
  EXPECT_NE(d[0].Header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_F(ContraServidor, PalabrasDeTandaYFormularioDeGet) {
  // The ids are chosen for their encoding: the space of "t 1" must travel as a plus sign and the
  // slash of "x/y" as %2F. One answer serves both batch posts, since it is not limited to a number
  // of uses.
  Responder("t 1", 200, "OK");
  ASSERT_TRUE(PostBatchStatus(cliente, srv.URLStorage(), "t 1", "BATCH_CANCEL"));
  ASSERT_TRUE(PostBatchStatus(cliente, srv.URLStorage(), "t 1", "BATCH_FAILED"));
  Responder("x/y", 200, "algo");
  ASSERT_TRUE(Get(cliente, srv.URLRetriever() + "?a=1", "x/y"));
  const auto d = srv.Diario();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].cuerpo, "dat=BATCH_CANCEL&id=t+1&op=put&v=1_0");
  EXPECT_EQ(d[1].cuerpo, "dat=BATCH_FAILED&id=t+1&op=put&v=1_0");
  EXPECT_EQ(d[2].cuerpo, "id=x%2Fy&op=get&v=1_0");
  EXPECT_EQ(d[2].objetivo, "/rt?a=1");  // the endpoint URL is used as given
  EXPECT_EQ(d[2].metodo, "POST");

  // Dot segments of the path are sent as written, not resolved.
  srv.LimpiarDiario();
  // libcurl by default collapses dot segments before sending, which would turn this path into
  // /rt/x. The expected target holds only while the transport switches that off.
  ASSERT_TRUE(Get(cliente, srv.Base() + "/rt/../rt/./x?b=2", "x/y"));
  ASSERT_EQ(srv.Diario().size(), 1u);
  EXPECT_EQ(srv.Diario()[0].objetivo, "/rt/../rt/./x?b=2");
}

TEST_F(ContraServidor, CertificadoLlegaEnteroAlServidor) {
  auto firma = srv.CrearFirma("documento");
  const Bytes der = DERDe(SELLOMAR_TESTCA_DIR "/servidor.pem");
  // Guards the test's own input: with an empty or unreadable certificate, the comparison below
  // could match two empty strings and prove nothing.
  ASSERT_GT(der.size(), 500u);
  ASSERT_TRUE(PostCert(cliente, srv.URLStorage(), firma.sessionid, der));
  // Comparing the server's decoded copy with the original bytes covers the encoding of the
  // certificate and that of the form together. The %3A below is the colon after CERT, escaped by
  // the form encoding.
  EXPECT_EQ(srv.Certificado(firma.sessionid), TextoDe(der));
  EXPECT_TRUE(srv.Diario().at(0).cuerpo.starts_with("dat=CERT%3A"));
}

TEST_F(ContraServidor, RespuestasDelGet) {
  // The body says OK on purpose: the status 404 must decide before the text is looked at.
  Responder("no", 404, "OK");
  auto r = Get(cliente, srv.URLRetriever(), "no");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "GET no: no encontrado (sesión expiró o id inválido)");

  // A 500 is not an error for a get: its body comes back as the result, with the white space at
  // both ends removed. Whoever calls Get must therefore judge the text and not take success as
  // proof of a good answer.
  Responder("error", 500, " \n<html>error</html>\r\n ");
  r = Get(cliente, srv.URLRetriever(), "error");
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(*r, "<html>error</html>");

  // The first three bytes are U+3000, the ideographic space, in UTF-8. Trimming has to know
  // Unicode white space, not just the ASCII kind.
  Responder("pend", 200, "\xE3\x80\x80PENDING\n\t");
  r = Get(cliente, srv.URLRetriever(), "pend");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "PENDING");

  // A redirect status without a target returns its body like any answer.
  Responder("sinDestino", 302, " <html>movido</html>\n");
  r = Get(cliente, srv.URLRetriever(), "sinDestino");
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(*r, "<html>movido</html>");

  // An empty body is a valid result and must stay distinct from a failure.
  Responder("vacio", 204, "");
  r = Get(cliente, srv.URLRetriever(), "vacio");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");

  // A long text answer, compressed on the way by the server, arrives whole.
  const std::string largo(300000, 'z');
  Responder("largo", 200, largo);
  r = Get(cliente, srv.URLRetriever(), "largo");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, largo);
}

TEST_F(ContraServidor, UnUserAgentPrevioSaleReemplazado) {
  Responder("abc", 200, "OK");
  PeticionHTTP p;
  p.metodo = "POST";
  p.url = srv.URLStorage();
  p.cuerpo = "dat=CANCEL&id=abc&op=put&v=1_0";
  // Both headers arrive with wrong values, so the test shows that the wrapper replaces what the
  // request already carries instead of keeping it or adding a second value.
  p.headers = {{"User-Agent", "Navegador/1"}, {"X-Sellomar-Version", "0.0.1"}};
  // The request goes straight to the transport, without Get or Put, so the test fills in the
  // deadline and the body cap itself. The deadline is a point in time on the steady clock, not a
  // duration.
  p.fin = std::chrono::steady_clock::now() + 10s;
  p.maxCuerpo = 100;
  auto r = agregaLaVersion{TransporteCurl()}.RoundTrip(p);
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(r->estado, 200);
  EXPECT_EQ(srv.Diario().at(0).Header("User-Agent"), "Sellomar/1.8.0");
  EXPECT_EQ(srv.Diario().at(0).Header("X-Sellomar-Version"), "1.8.0");
}

TEST_F(ContraServidor, LimiteDeCincuentaMB) {
  // 50 × 1024 × 1024 bytes. The two halves of the test fix the limit as inclusive: exactly this
  // size passes and one byte more is refused.
  constexpr std::size_t kLimite = 52'428'800;
  srv.RespuestaGrande("justo", kLimite);
  auto r = Get(cliente, srv.URLRetriever(), "justo");
  ASSERT_TRUE(r) << r.error().mensaje();
  EXPECT_EQ(r->size(), kLimite);
  // Lets go of the 50 MiB string before the next large answer is read, so the two are not held in
  // memory together.
  r = {};

  srv.RespuestaGrande("uno-mas", kLimite + 1);
  r = Get(cliente, srv.URLRetriever(), "uno-mas");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(),
            "GET uno-mas: el servidor mandó más de 50 MB — descarte por las dudas");
}

TEST_F(ContraServidor, UnaRespuestaSinFinSeCortaAlPasarElLimite) {
  // The reading stops right after the limit: the server cannot push the
  // whole gigabyte it announced, so memory stays bounded.
  Crudo crudo(Crudo::Modo::CuerpoSinFin);
  auto r = Get(cliente, crudo.URL(), "inmenso");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(),
            "GET inmenso: el servidor mandó más de 50 MB — descarte por las dudas");
  // 50 MiB and one more byte, plus what the two socket buffers hold.
  EXPECT_LT(crudo.Enviados(), 80ull * 1024 * 1024) << "the client kept reading";
}

TEST_F(ContraServidor, UnServidorQueNoContestaAgotaElTiempo) {
  Crudo mudo(Crudo::Modo::Silencio);
  // Replaces the usual limit so that the test ends in a fraction of a second. The text "Timeout
  // was reached" is libcurl's own, kept behind the prefix with the operation and the id.
  cliente.limiteIntercambio = 300ms;
  auto g = Get(cliente, mudo.URL(), "abc");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().mensaje().starts_with("GET abc: Timeout was reached")) << g.error().mensaje();
  ASSERT_TRUE(g.error().causa());
  auto p = Put(cliente, mudo.URL(), "abc", "CANCEL");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().mensaje().starts_with("PUT abc: Timeout was reached")) << p.error().mensaje();
  // An accepted connection shows that the time ran out while waiting for an answer, not while
  // connecting.
  EXPECT_GE(mudo.Aceptadas(), 1);
}

TEST_F(ContraServidor, UnaRespuestaLentaSeCortaConElLimite) {
  // The delay is in milliseconds: 5 seconds against a limit of 300 ms, so a client that ignored
  // its limit would get a complete answer and fail the test.
  srv.Demorar("rt", 5000, "lento");
  cliente.limiteIntercambio = 300ms;
  auto g = Get(cliente, srv.URLRetriever(), "lento");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().mensaje().starts_with("GET lento: Timeout was reached"));
}

TEST_F(ContraServidor, SinServidorNoHayRespuesta) {
  // Nothing is expected to listen on port 1, so the connection is refused at once and the test
  // does not wait for a time limit.
  auto p = Put(cliente, "http://127.0.0.1:1/st", "abc", "CANCEL");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().mensaje().starts_with("PUT abc: ")) << p.error().mensaje();
  // The first letter is left out so that both "Connection" and "connect" match, whichever wording
  // the library uses.
  EXPECT_NE(p.error().mensaje().find("onnect"), std::string::npos) << p.error().mensaje();
  auto g = Get(cliente, "http://127.0.0.1:1/rt", "abc");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().mensaje().starts_with("GET abc: "));
  // Only http and https are spoken.
  auto f = Get(cliente, "ftp://127.0.0.1/rt", "abc");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().mensaje().starts_with("GET abc: "));
}

TEST_F(ContraServidor, UnaRespuestaCortadaSeJuzgaPorLoQueLlego) {
  // The put's answer is judged by what arrived; the get reports the failure.
  Falla f;
  // No id is set, so the fault is tied to the endpoint alone. The copy made for the get further
  // down changes nothing but that endpoint.
  f.endpoint = "st";
  f.estado = 200;
  f.tamano = 2000;
  f.truncar = true;
  srv.AgregarFalla(f);
  auto p = Put(cliente, srv.URLStorage(), "abc", "CANCEL");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().mensaje().starts_with("PUT abc: status=200 body=\"AAAA"))
      << p.error().mensaje().substr(0, 80);

  Falla g = f;
  g.endpoint = "rt";
  srv.AgregarFalla(g);
  auto r = Get(cliente, srv.URLRetriever(), "abc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mensaje().starts_with("GET abc: ")) << r.error().mensaje();
  // The letters are the filler of the cut body. Their absence shows that the get does not pass off
  // a partial text as part of its report.
  EXPECT_EQ(r.error().mensaje().find("AAAA"), std::string::npos);
}

TEST_F(ContraServidor, LaRespuestaDeUnPutSeLeeHastaCuatroKiB) {
  // "OK" and 3 MB of letters: the server compresses it to a few KiB, and the
  // cap counts what it inflates to.
  Responder("comprimida", 200, "OK" + std::string(3'000'000, 'x'));
  auto p = Put(cliente, srv.URLStorage(), "comprimida", "CANCEL");
  ASSERT_FALSE(p);
  // The message quotes the first 200 characters of the body, here the two of OK and 198 of the
  // filler, and then an ellipsis. The cap of 4096 applies to the inflated text.
  EXPECT_EQ(p.error().mensaje(),
            "PUT comprimida: status=200 body=\"OK" + std::string(198, 'x') +
                "…\" — la respuesta pasa de 4096 bytes y se esperaba OK");

  // An endless answer: the reading stops right after the cap.
  Crudo crudo(Crudo::Modo::CuerpoSinFin);
  p = Put(cliente, crudo.URL(), "inmenso", "CERT:AAAA");
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().mensaje().starts_with("PUT inmenso: status=200 body=\"AAAA"))
      << p.error().mensaje().substr(0, 80);
  // A long answer must not flood the error message: about 200 quoted characters plus the fixed
  // wording stay well under this bound.
  EXPECT_LT(p.error().mensaje().size(), 400u);
  // 4 KiB and one more byte, plus what the two socket buffers hold.
  EXPECT_LT(crudo.Enviados(), 16ull * 1024 * 1024) << "the client kept reading";
}

// White space around "OK" counts against no cap, however much of it comes
// (compressed or not); white space inside the answer, or other bytes past the
// cap, still make it a failure.
TEST_F(ContraServidor, UnOKRodeadoDeBlancosEsOK) {
  // A no-break space takes two bytes in UTF-8, so 3000 of them make 6000 bytes on each side of OK.
  // Either run alone is past the 4096-byte cap.
  const std::string nbsp = "\u00a0";
  std::string unicode;
  for (int i = 0; i < 3000; ++i) unicode += nbsp;
  struct Caso {
    const char* nombre;
    std::string cuerpo;
    bool ok;
  };
  // Each run of blanks is longer than 4096 bytes, so a reader that counted them against the cap
  // would fail the first three cases. The last three show that skipping blanks does not loosen the
  // comparison with OK.
  const std::vector<Caso> casos = {
      {"espacios detrás, 3 MB", "OK" + std::string(3'000'000, ' '), true},
      {"líneas delante y detrás", std::string(5000, '\n') + "OK\r\n" + std::string(5000, '\t'), true},
      {"espacios de Unicode", unicode + "OK" + unicode, true},
      {"blancos en el medio", "O" + std::string(5000, ' ') + "K", false},
      {"algo detrás de los blancos", "OK" + std::string(5000, ' ') + "X", false},
      {"solo blancos", std::string(6000, ' '), false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // The cases share one id, so the previous answer has to go before the next one is set.
    srv.QuitarFallas();
    Responder("abc", 200, c.cuerpo);
    auto p = PostCancel(cliente, srv.URLStorage(), "abc");
    EXPECT_EQ(p.has_value(), c.ok) << (p ? "" : p.error().mensaje().substr(0, 120));
  }
}

// A redirect is decided by its status line and Location: its page is never
// read, whatever its size, its encoding or its end, and the request follows
// it as it would follow an empty one.
TEST_F(ContraServidor, LaPaginaDeUnaRedireccionNoSeLee) {
  cliente.reglaRedireccion = ReglaLocal;
  auto firma = srv.CrearFirma("doc");
  struct Caso {
    const char* nombre;
    std::optional<std::size_t> tamano;
    std::optional<std::string> cuerpo;
    std::vector<std::pair<std::string, std::string>> cabeceras;
    bool chunkedCortado = false;
  };
  // The sizes are picked against the caps: 5000 bytes exceed the 4096 of a put, and 60 MiB, or
  // 62,914,560 bytes, exceed the 52,428,800 of a get. The last two pages would fail to decode or
  // to end properly if they were read.
  const std::vector<Caso> casos = {
      {"página de 5 KB", 5000, std::nullopt, {}},
      {"página de 60 MB", std::size_t{60} << 20, std::nullopt, {}},
      {"gzip que no es gzip", std::nullopt, std::string(5000, 'z'), {{"Content-Encoding", "gzip"}}},
      {"chunked cortado", std::nullopt, std::nullopt, {}, true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    for (const std::string endpoint : {"st", "rt"}) {
      srv.QuitarFallas();
      srv.LimpiarDiario();
      Falla f;
      f.endpoint = endpoint;
      f.ruta = "/" + endpoint;
      f.estado = 307;
      f.redirigirA = (endpoint == "st" ? srv.URLStorage() : srv.URLRetriever()) + "?seguido=1";
      f.tamano = c.tamano;
      f.cuerpo = c.cuerpo;
      f.cabeceras = c.cabeceras;
      f.chunkedCortado = c.chunkedCortado;
      // The redirect points back to the same path, so it must be spent after one use. Otherwise
      // the followed request would be redirected again and would not reach its real answer.
      f.veces = 1;
      srv.AgregarFalla(f);
      if (endpoint == "st") {
        Responder("abc", 200, "OK");
        auto p = PostCancel(cliente, srv.URLStorage(), "abc");
        EXPECT_TRUE(p) << p.error().mensaje().substr(0, 120);
      } else {
        auto g = Get(cliente, srv.URLRetriever(), firma.fileid);
        EXPECT_TRUE(g) << g.error().mensaje().substr(0, 120);
      }
      const auto d = srv.Diario();
      ASSERT_EQ(d.size(), 2u);
      EXPECT_EQ(d[1].objetivo, "/" + endpoint + "?seguido=1");
    }
  }
}

// A signal handler may portably write a volatile sig_atomic_t. It lives outside the test because
// the handler is a lambda without captures, as a plain function pointer requires, and so cannot
// reach the test's local variables.
volatile sig_atomic_t senalRecibida = 0;

// An interruption ends an exchange at once, also while the server is silent.
TEST_F(ContraServidor, UnaInterrupcionCortaElIntercambio) {
  Crudo mudo(Crudo::Modo::Silencio);
  std::atomic<bool> interrumpir{false};
  // The client asks this function during the transfer. The flag is atomic because the alarm thread
  // writes it while the test thread reads it.
  cliente.reloj.interrumpido = [&] { return interrumpir.load(); };
  std::thread alarma([&] {
    std::this_thread::sleep_for(200ms);
    interrumpir = true;
  });
  const auto inicio = std::chrono::steady_clock::now();
  auto g = Get(cliente, mudo.URL(), "abc");
  const auto tardo = std::chrono::steady_clock::now() - inicio;
  // The join comes before the first ASSERT: a failed ASSERT returns from the function, and
  // destroying a thread that is still joinable ends the whole program.
  alarma.join();
  ASSERT_FALSE(g);
  EXPECT_TRUE(Is(g.error(), ErrInterrumpido)) << g.error().mensaje();
  EXPECT_EQ(g.error().mensaje(), "GET abc: intercambio interrumpido");
  // Not the 30 s time limit: at most the second libcurl may take to look.
  EXPECT_LT(tardo, 10s);
  std::cout << "interrupted after " << Duracion(tardo) << "\n";

  // A signal whose handler sets the flag wakes the transfer at once.
  senalRecibida = 0;
  struct sigaction accion {}, anterior{};
  accion.sa_handler = [](int) { senalRecibida = 1; };
  sigemptyset(&accion.sa_mask);
  accion.sa_flags = 0;  // no SA_RESTART: blocking calls return early
  ASSERT_EQ(sigaction(SIGUSR1, &accion, &anterior), 0);
  // Replaces the first callback, whose flag is still true and would stop the next get before the
  // signal arrives.
  cliente.reloj.interrumpido = [] { return senalRecibida != 0; };
  // Taken here and not inside the lambda, where it would name the sending thread. Aiming at this
  // thread matters because a signal sent to the whole process could be handled by another thread
  // and leave the blocking call asleep.
  const pthread_t principal = pthread_self();
  std::thread senal([&] {
    std::this_thread::sleep_for(200ms);
    pthread_kill(principal, SIGUSR1);
  });
  const auto desde = std::chrono::steady_clock::now();
  g = Get(cliente, mudo.URL(), "abc");
  const auto tardoSenal = std::chrono::steady_clock::now() - desde;
  // The order matters: once the join returns, the signal has been sent, and the earlier handling
  // can come back. The default action of SIGUSR1 ends the process, so restoring it sooner could
  // kill the test run.
  senal.join();
  sigaction(SIGUSR1, &anterior, nullptr);
  ASSERT_FALSE(g);
  EXPECT_TRUE(Is(g.error(), ErrInterrumpido)) << g.error().mensaje();
  EXPECT_LT(tardoSenal, 10s);
  std::cout << "interrupted by a signal after " << Duracion(tardoSenal) << "\n";

  // Already interrupted: nothing is sent, except the control words that the
  // interruption leads to.
  auto p = Put(cliente, srv.URLStorage(), "abc", "CERT:AAAA");
  // The signal flag is still 1, so the client counts as interrupted from its first moment. The
  // certificate is held back, while the two control words sent afterwards must still reach the
  // server, hence the two journal entries.
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrInterrumpido));
  EXPECT_TRUE(srv.Diario().empty());
  Responder("abc", 200, "OK");
  EXPECT_TRUE(PostCancel(cliente, srv.URLStorage(), "abc"));
  EXPECT_TRUE(PostBatchStatus(cliente, srv.URLStorage(), "abc", "BATCH_CANCEL"));
  EXPECT_EQ(srv.Diario().size(), 2u);
}

// ------------------------------------------------------------------ TLS

TEST(ClienteTLS, ConfiaSoloEnLaCADePrueba) {
  Servidor srv(OpcionesTLS());
  ASSERT_TRUE(srv.Iniciar()) << srv.MotivoError();
  auto firma = srv.CrearFirma("doc");
  ASSERT_TRUE(srv.Base().starts_with("https://localhost:"));

  const Cliente cliente = ClienteDeCA();
  auto r = FetchEnvelope(cliente, srv.URLRetriever(), firma.fileid);
  ASSERT_TRUE(r) << r.error().mensaje();

  // The system store does not know the test CA.
  const Cliente delSistema;
  auto sistema = Get(delSistema, srv.URLRetriever(), firma.fileid);
  ASSERT_FALSE(sistema);
  EXPECT_TRUE(sistema.error().mensaje().starts_with("GET " + firma.fileid + ": "));

  // A certificate for another name than the one dialled is refused.
  auto porIP = Get(cliente, "https://127.0.0.2:" + std::to_string(srv.Puerto()) + "/rt", firma.fileid);
  EXPECT_FALSE(porIP);  // the server listens on 127.0.0.1 only
  // These TLS tests do not use the fixture, so its TearDown does not check the version headers for
  // them.
  VerificarHeadersDeVersion(srv.Diario());
}

TEST(ClienteTLS, CertificadoAjenoRechazado) {
  Servidor ajeno(OpcionesTLS("ajeno"));
  ASSERT_TRUE(ajeno.Iniciar()) << ajeno.MotivoError();
  const Cliente cliente = ClienteDeCA();
  auto r = Put(cliente, ajeno.URLStorage(), "abc", "CANCEL");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mensaje().starts_with("PUT abc: ")) << r.error().mensaje();
  // Tells a failed certificate check from a plain connection failure, which would also produce the
  // PUT prefix.
  EXPECT_NE(r.error().mensaje().find("SSL"), std::string::npos) << r.error().mensaje();
  EXPECT_TRUE(ajeno.Diario().empty()) << "the form reached an untrusted server";
}

TEST(ClienteTLS, MuchosGetsUnaSolaConexion) {
  Servidor srv(OpcionesTLS());
  ASSERT_TRUE(srv.Iniciar()) << srv.MotivoError();
  const Cliente cliente = ClienteDeCA();
  auto firma = srv.CrearFirma("doc");
  for (int i = 0; i < 25; ++i) {
    auto r = Get(cliente, srv.URLRetriever(), firma.fileid);
    ASSERT_TRUE(r) << r.error().mensaje();
  }
  Falla ok;
  ok.endpoint = "st";
  ok.estado = 200;
  ok.cuerpo = "OK";
  srv.AgregarFalla(ok);
  // The cancel goes to the other endpoint on the same host and port, so it must share the
  // connection of the 25 gets: 26 requests in total and one connection.
  ASSERT_TRUE(PostCancel(cliente, srv.URLStorage(), firma.sessionid));
  EXPECT_EQ(srv.Diario().size(), 26u);
  EXPECT_EQ(srv.Conexiones(), 1) << "one TLS handshake for the whole run";
  VerificarHeadersDeVersion(srv.Diario());
}

// ------------------------------------------------------------ redirects

TEST_F(ContraServidor, RedireccionMismoCuerpoYHeaders) {
  // 307 and 308 are the redirects that require the method and the body to be kept, so the second
  // request must be the same POST with the same form.
  for (int estado : {307, 308}) {
    srv.QuitarFallas();
    srv.LimpiarDiario();
    cliente.reglaRedireccion = ReglaLocal;
    srv.Redirigir("st", srv.URLStorage() + "?seguido=" + std::to_string(estado), estado, 1);
    Responder("abc", 200, "OK");
    ASSERT_TRUE(PostCancel(cliente, srv.URLStorage(), "abc")) << estado;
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

TEST_F(ContraServidor, LaReglaRecibeLaDireccionAbsoluta) {
  std::vector<std::string> vistas;
  // The rule is asked once, about the target of the redirect and not about the address first
  // dialled. It receives the resolved form: "otra?x=1" seen from /st replaces the last segment and
  // becomes /otra?x=1 on the same server.
  cliente.reglaRedireccion = [&](const std::string& url) {
    vistas.push_back(url);
    return true;
  };
  srv.Redirigir("st", "otra?x=1", 307, 1);
  Responder("abc", 200, "OK");
  ASSERT_TRUE(PostCancel(cliente, srv.URLStorage(), "abc"));
  ASSERT_EQ(vistas.size(), 1u);
  EXPECT_EQ(vistas[0], srv.Base() + "/otra?x=1");
}

TEST_F(ContraServidor, RedireccionAUnHostAjenoNoEntregaNada) {
  prueba::Opciones o;
  // Another loopback address, reachable but not accepted by ReglaLocal, so a form that was wrongly
  // forwarded would really arrive and show in this server's journal.
  o.host = "127.0.0.2";
  Servidor ajeno(o);
  ASSERT_TRUE(ajeno.Iniciar()) << ajeno.MotivoError();
  ASSERT_TRUE(ajeno.Base().starts_with("http://127.0.0.2:"));
  cliente.reglaRedireccion = ReglaLocal;
  auto firma = srv.CrearFirma("doc");
  const Bytes der = DERDe(SELLOMAR_TESTCA_DIR "/servidor.pem");
  // 301, 302 and 303 are included because clients often follow them with a GET. The rule must
  // refuse them in the same way, before any request goes out.
  for (int estado : {307, 308, 301, 302, 303}) {
    srv.QuitarFallas();
    srv.LimpiarDiario();
    srv.Redirigir("st", ajeno.URLStorage(), estado);
    srv.Redirigir("rt", ajeno.URLRetriever(), estado);
    auto p = PostCert(cliente, srv.URLStorage(), firma.sessionid, der);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().mensaje(), "PUT " + firma.sessionid + ": redirección rechazada a " +
                                       Citar(ajeno.URLStorage()) +
                                       ": el servidor no está autorizado");
    auto f = PostFirmas(cliente, srv.URLStorage(), firma.sessionid, {{firma.fileid, "AAAA"}});
    ASSERT_FALSE(f);
    auto g = Get(cliente, srv.URLRetriever(), firma.fileid);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().mensaje().starts_with("GET " + firma.fileid + ": redirección rechazada"));
    // One entry each for the certificate, the signatures and the get of this round: the first hop
    // arrives and nothing follows it.
    EXPECT_EQ(srv.Diario().size(), 3u);
  }
  EXPECT_TRUE(ajeno.Diario().empty()) << "the form reached a host outside the list";
}

TEST_F(ContraServidor, ElLimiteDeTiempoCubreLasRedirecciones) {
  // Each hop is quick but together they pass the limit.
  cliente.reglaRedireccion = ReglaLocal;
  cliente.limiteIntercambio = 400ms;
  Falla f;
  f.endpoint = "rt";
  f.demoraMs = 150;
  // The endpoint redirects to itself without a count, so the chain has no end of its own. At 150
  // ms a hop, the answers come at about 150, 300 and 450 ms, and the third passes the 400 ms
  // limit. A limit restarted at each hop would not stop it.
  f.redirigirA = srv.URLRetriever();
  f.estado = 307;
  srv.AgregarFalla(f);
  auto r = Get(cliente, srv.URLRetriever(), "abc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mensaje().starts_with("GET abc: ")) << r.error().mensaje();
  EXPECT_LE(srv.Diario().size(), 4u);
}

// ------------------------------------------------------ envelope and manifest

class Retriever : public ContraServidor {};

TEST_F(Retriever, EnvelopeDelServidor) {
  auto firma = srv.CrearFirma("doc");
  auto e = FetchEnvelope(cliente, srv.URLRetriever(), firma.fileid);
  ASSERT_TRUE(e) << e.error().mensaje();
  EXPECT_EQ(e->Version, "2_0");
  EXPECT_TRUE(e->ValidarV2());
  EXPECT_EQ(srv.Diario().at(0).id, firma.fileid);
  EXPECT_EQ(srv.Diario().at(0).op, "get");

  prueba::Sobre viejo;
  viejo.entradas = {{"mode", "digest"}, {"dat", ""}};
  srv.FijarSobre(firma.fileid, viejo);
  // Fetching succeeds even for an envelope that the client cannot work with. The version is judged
  // separately by ValidarV2, so a caller must run that check before using the contents.
  e = FetchEnvelope(cliente, srv.URLRetriever(), firma.fileid);
  ASSERT_TRUE(e);
  auto v = e->ValidarV2();
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrServidorNoSoporta));
}

TEST_F(Retriever, ManifiestoDelServidor) {
  auto tanda = srv.CrearTanda({"a", "b", "c"});
  auto m = FetchManifest(cliente, srv.URLRetriever(), tanda.manifest);
  ASSERT_TRUE(m) << m.error().mensaje();
  EXPECT_TRUE(m->ValidarV2());
  EXPECT_EQ(m->Count, 3);
  ASSERT_EQ(m->Items.size(), 3u);
  // Position matters: the items must come in the order in which the batch was created, each with
  // its own pair of ids.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m->Items[i].FileID, tanda.docs[i].fileid);
    EXPECT_EQ(m->Items[i].SessionID, tanda.docs[i].sessionid);
  }
}

// What the server sends is read as UTF-8 only: an envelope or a manifest in
// UTF-16 or UTF-32 (with or without a byte-order mark) or holding a NUL byte
// is refused before anything of it is used.
TEST_F(Retriever, SoloUTF8DelServidor) {
  auto firma = srv.CrearFirma("doc");
  auto tanda = srv.CrearTanda({"a", "b"});
  // Widens ASCII by adding a zero byte to each character, before it for big endian and after it
  // for little endian: "<" becomes 00 3C or 3C 00. It does not convert other characters, so the
  // two sample documents stay within ASCII.
  const auto utf16 = [](std::string_view ascii, bool grande) {
    std::string out;
    for (char c : ascii) {
      if (grande) out += '\0';
      out += c;
      if (!grande) out += '\0';
    }
    return out;
  };
  const std::string sobre = "<sgn ver=\"2_0\"><mode>digest</mode></sgn>";
  const std::string manifiesto = "<manifest ver=\"1_2\" n=\"0\"></manifest>";
  struct Caso {
    const char* nombre;
    std::function<std::string(const std::string&)> alterar;
    const char* motivo;
  };
  // Byte positions in the messages count from 1. Little endian without a mark starts 3C 00, so the
  // NUL is byte 2; a NUL inserted after five characters is byte 6. With a mark, the mark itself is
  // reported and not the zero bytes behind it.
  const std::vector<Caso> casos = {
      {"UTF-16 LE con marca", [&](const std::string& x) { return "\xFF\xFE" + utf16(x, false); },
       "marca de orden de bytes de UTF-16"},
      {"UTF-16 BE con marca", [&](const std::string& x) { return "\xFE\xFF" + utf16(x, true); },
       "marca de orden de bytes de UTF-16"},
      {"UTF-16 LE sin marca", [&](const std::string& x) { return utf16(x, false); },
       "byte nulo (byte 2)"},
      {"un NUL en el medio",
       [](const std::string& x) { return x.substr(0, 5) + std::string(1, '\0') + x.substr(5); },
       "byte nulo (byte 6)"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    prueba::Sobre s;
    s.xml = c.alterar(sobre);
    srv.FijarSobre(firma.fileid, s);
    auto e = FetchEnvelope(cliente, srv.URLRetriever(), firma.fileid);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().mensaje().find(c.motivo), std::string::npos) << e.error().mensaje();

    prueba::Manifiesto m;
    m.xml = c.alterar(manifiesto);
    srv.FijarManifiesto(tanda.manifest, m);
    auto r = FetchManifest(cliente, srv.URLRetriever(), tanda.manifest);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().mensaje().find(c.motivo), std::string::npos) << r.error().mensaje();
  }
}

}  // namespace
}  // namespace sellomar::storage
