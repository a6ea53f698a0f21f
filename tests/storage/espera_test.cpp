// The wait for the digests, in virtual time, against the local test server;
// and one whole conversation of messages, signed with the test server's key.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "comun/base64.h"
#include "red.h"
#include "storage/servlet.h"

namespace sellomar::storage {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using prueba::Falla;
using prueba::Servidor;
using namespace prueba_red;

// Time that only moves when the wait sleeps.
struct RelojVirtual {
  std::chrono::steady_clock::time_point ahora{std::chrono::hours(1000)};
  std::vector<nanoseconds> pausas;
  std::function<void(std::size_t)> alDormir;  // called with the number of pauses so far

  // A clock for a client: reads and moves this time.
  Reloj DeCliente() {
    // The functions hold a pointer to this object, so it must stay in place and outlive the client
    // that uses them.
    return {[this] { return ahora; },
            [this](nanoseconds d) {
              // The pause is recorded and the time moved before alDormir runs, so the callback
              // sees a count that includes this pause and can change the server just before the
              // next get.
              pausas.push_back(d);
              ahora += d;
              if (alDormir) alDormir(pausas.size());
            },
            {}};
  }
};

// Each test gets a started server, a client on virtual time and one document whose certificate has
// already been posted. A failed ASSERT in SetUp keeps the test body from running.
class Espera : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv.Iniciar()) << srv.MotivoError();
    cliente.reloj = reloj.DeCliente();
    firma = srv.CrearFirma("documento de prueba");
    ASSERT_TRUE(PostCert(cliente, srv.URLStorage(), firma.sessionid, DERDe(SELLOMAR_TESTCA_DIR "/servidor.pem")));
    // The journal starts empty for the test, so the positions and counts read from it refer to the
    // test's own requests and not to the certificate post.
    srv.LimpiarDiario();
  }
  void TearDown() override { VerificarHeadersDeVersion(srv.Diario()); }
  // Counts only the gets for this document's id, as the server saw them.
  std::size_t Gets() const {
    std::size_t n = 0;
    for (const auto& p : srv.Diario()) n += p.endpoint == "rt" && p.op == "get" && p.id == firma.fileid;
    return n;
  }
  // 500 ms, 750 ms, 1125 ms, 1687.5 ms, then 2 s, the last one cut at 120 s.
  static std::vector<nanoseconds> CalendarioDe120s() {
    std::vector<nanoseconds> v = {500ms, 750ms, 1125ms, 1687500us};
    nanoseconds total = 4062500us;
    while (total + 2s < 120s) {
      v.push_back(2s);
      total += 2s;
    }
    v.push_back(120s - total);
    return v;
  }
  static constexpr const char* kPendiente =
      "el servidor está tardando más de lo normal: no preparó los documentos en 2m0s. No se firmó "
      "nada y los números vuelven al circuito — probá de nuevo en un rato";

  // The clock is declared before the client, so it is destroyed after the client that points to
  // it.
  Servidor srv;
  RelojVirtual reloj;
  Cliente cliente = ClienteDeCA();
  Servidor::Firma firma;
};

TEST_F(Espera, CalendarioDePausasHastaElPlazo) {
  srv.SiemprePendiente(firma.fileid);
  auto r = EsperarDigests(cliente, srv.URLRetriever(), firma.fileid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), kPendiente);
  const auto esperado = CalendarioDe120s();
  ASSERT_EQ(esperado.size(), 62u);
  EXPECT_EQ(esperado.back(), 1937500us);
  EXPECT_EQ(reloj.pausas, esperado);
  // The first get is immediate and one more follows the last pause.
  EXPECT_EQ(Gets(), reloj.pausas.size() + 1);
}

TEST_F(Espera, OtrosValores) {
  srv.SiemprePendiente(firma.fileid);
  // After 300 ms the next pause would be 450 ms and is held to 400; the third is cut to the 300 ms
  // left of the second. Three pauses mean four gets.
  cliente.espera.limite = 1s;
  cliente.espera.primera = 300ms;
  cliente.espera.maxima = 400ms;
  auto r = EsperarDigests(cliente, srv.URLRetriever(), firma.fileid);
  ASSERT_FALSE(r);
  EXPECT_EQ(reloj.pausas, (std::vector<nanoseconds>{300ms, 400ms, 300ms}));
  EXPECT_EQ(Gets(), 4u);
  EXPECT_NE(r.error().mensaje().find("no preparó los documentos en 1s."), std::string::npos);
}

TEST_F(Espera, ListosTrasDosPending) {
  auto r = EsperarDigests(cliente, srv.URLRetriever(), firma.fileid);
  ASSERT_TRUE(r) << r.error().mensaje();
  // Two pauses mean that the third get brought the list, and the wait ends there without using up
  // the limit.
  EXPECT_EQ(reloj.pausas, (std::vector<nanoseconds>{500ms, 750ms}));
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at(0).ID, firma.fileid);
  auto d = r->at(0).Digest();
  ASSERT_TRUE(d) << d.error().mensaje();
  EXPECT_EQ(TextoDe(*d), srv.Digest(firma.fileid));
}

TEST_F(Espera, ElUltimoGetFallidoDaElMotivo) {
  // From the 60th pause on every get gets 404: the wait goes on to the deadline.
  reloj.alDormir = [&](std::size_t n) {
    // Pause 60 comes just before get 61, so gets 61 to 63 fail. A 404 doesn't end the wait, which
    // is why the schedule is the same as with PENDING, and the error of the last get becomes the
    // cause of the final one.
    if (n == 60) {
      Falla f;
      f.endpoint = "rt";
      f.estado = 404;
      srv.AgregarFalla(f);
    }
  };
  srv.SiemprePendiente(firma.fileid);
  auto r = EsperarDigests(cliente, srv.URLRetriever(), firma.fileid);
  ASSERT_FALSE(r);
  const std::string causa =
      "GET " + firma.fileid + ": no encontrado (sesión expiró o id inválido)";
  EXPECT_EQ(r.error().mensaje(),
            "el servidor no llegó a preparar los documentos en 2m0s: " + causa);
  ASSERT_TRUE(r.error().causa());
  EXPECT_EQ(r.error().causa()->mensaje(), causa);
  EXPECT_EQ(reloj.pausas, CalendarioDe120s());
  EXPECT_EQ(Gets(), 63u);
}

// An earlier error must not outlive a later good answer. Gets one to five fail and the rest return
// PENDING, so at the deadline the message is the one for a slow server, with no mention of the
// 404.
TEST_F(Espera, FallosPreviosYUltimoPending) {
  Falla f;
  f.endpoint = "rt";
  f.estado = 404;
  f.veces = 5;
  srv.AgregarFalla(f);
  srv.SiemprePendiente(firma.fileid);
  auto r = EsperarDigests(cliente, srv.URLRetriever(), firma.fileid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), kPendiente);
  EXPECT_EQ(srv.Diario().at(4).estado, 404);
  EXPECT_EQ(srv.Diario().at(5).estado, 200);
}

TEST_F(Espera, SinServidorRecuerdaElError) {
  // The first four pauses take 4062.5 ms, so the fifth, which would be 2 s, is cut to what is
  // left. Being unable to connect is retried like a 404.
  cliente.espera.limite = 5s;
  auto r = EsperarDigests(cliente, "http://127.0.0.1:1/rt", "abc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mensaje().starts_with(
      "el servidor no llegó a preparar los documentos en 5s: GET abc: "))
      << r.error().mensaje();
  EXPECT_EQ(reloj.pausas.size(), 5u);  // 500, 750, 1125, 1687.5, 937.5
}

TEST_F(Espera, UnaRespuestaRechazadaTerminaEnseguida) {
  Falla f;
  f.endpoint = "rt";
  f.estado = 500;
  // The body is read as an answer even though the status is 500, and an answer that can't be
  // understood is final, unlike a 404. It counts 19 bytes: the "í" takes two and the final newline
  // is trimmed.
  f.cuerpo = "<html>caído</html>\n";
  srv.AgregarFalla(f);
  auto r = EsperarDigests(cliente, srv.URLRetriever(), firma.fileid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "el servidor contestó algo que no es PENDING ni DIGESTS: (19 bytes)");
  EXPECT_TRUE(reloj.pausas.empty());
  EXPECT_EQ(Gets(), 1u);

  srv.QuitarFallas();
  // One PENDING and then an empty list: the wait pauses once and stops at the bad list. The clock
  // keeps its record from the first half, which had no pauses, so the total is 1.
  srv.FijarPendientes(firma.fileid, 1);
  srv.AlterarDigests(firma.fileid, prueba::Alteracion::Vacia);
  r = EsperarDigests(cliente, srv.URLRetriever(), firma.fileid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensaje(), "el servidor mandó una lista de digests vacía");
  EXPECT_EQ(reloj.pausas.size(), 1u);
}

// An interruption ends the wait at once: during a pause, and during a get.
TEST_F(Espera, UnaInterrupcionTerminaLaEsperaEnseguida) {
  srv.SiemprePendiente(firma.fileid);
  // Atomic because the alarm thread writes it while the wait reads it.
  std::atomic<bool> interrumpir{false};
  // This test needs the system clock, because the virtual one would skip the pause that has to be
  // interrupted.
  cliente.reloj = Reloj::DelSistema([&] { return interrumpir.load(); });
  cliente.espera.primera = 5s;
  cliente.espera.maxima = 5s;
  for (const bool enElGet : {false, true}) {
    SCOPED_TRACE(enElGet ? "during a get" : "during a pause");
    interrumpir = false;
    srv.LimpiarDiario();
    if (enElGet) srv.Demorar("rt", 5000, firma.fileid);
    std::thread alarma([&] {
      std::this_thread::sleep_for(300ms);
      interrumpir = true;
    });
    const auto inicio = std::chrono::steady_clock::now();
    auto r = EsperarDigests(cliente, srv.URLRetriever(), firma.fileid);
    const auto tardo = std::chrono::steady_clock::now() - inicio;
    // The join comes before the assertions: an ASSERT that returned with the thread still joinable
    // would end the whole program.
    alarma.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensaje(), "espera de los documentos interrumpida");
    EXPECT_TRUE(Is(r.error(), ErrInterrumpido));
    // Neither the 5 s pause nor the 5 s answer was waited out.
    EXPECT_LT(tardo, 2500ms);
    EXPECT_EQ(Gets(), 1u);
    srv.QuitarFallas();
  }
}

// ------------------------------------------------------ a whole conversation

// Signs a SHA-256 digest with the test server's key (RSA PKCS#1 v1.5).
std::string Firmar(const Bytes& digest) {
  FILE* f = std::fopen(SELLOMAR_TESTCA_DIR "/servidor.key", "r");
  if (f == nullptr) return "";
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (k == nullptr) return "";
  std::string firma;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  size_t n = 0;
  if (ctx != nullptr && EVP_PKEY_sign_init(ctx) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0 &&
      EVP_PKEY_sign(ctx, nullptr, &n, digest.data(), digest.size()) > 0) {
    firma.resize(n);
    if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(firma.data()), &n, digest.data(),
                      digest.size()) > 0) {
      firma.resize(n);
    } else {
      firma.clear();
    }
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(k);
  return firma;
}

// Runs the calls in the order of a real session: manifest, certificate, digests, signatures. The
// certificate posted and the key used by Firmar belong to the same test server, which lets it
// verify what arrives.
TEST(Conversacion, TandaFirmadaLlegaYVerifica) {
  Servidor srv(OpcionesTLS());
  ASSERT_TRUE(srv.Iniciar()) << srv.MotivoError();
  RelojVirtual reloj;
  Cliente cliente = ClienteDeCA();
  cliente.reloj = reloj.DeCliente();
  auto tanda = srv.CrearTanda({"uno", "dos <&> tres", "cuatro"});
  auto m = FetchManifest(cliente, srv.URLRetriever(), tanda.manifest);
  ASSERT_TRUE(m) << m.error().mensaje();
  ASSERT_TRUE(m->ValidarV2());
  ASSERT_TRUE(PostCert(cliente, srv.URLStorage(), tanda.sessionid, DERDe(SELLOMAR_TESTCA_DIR "/servidor.pem")));
  // The wait is for the manifest's id and returns the digests of the whole batch in one list.
  auto digests = EsperarDigests(cliente, srv.URLRetriever(), tanda.manifest);
  ASSERT_TRUE(digests) << digests.error().mensaje();
  ASSERT_EQ(digests->size(), m->Items.size());
  std::vector<FirmaItem> firmas;
  for (const auto& d : *digests) {
    auto bytes = d.Digest();
    ASSERT_TRUE(bytes) << bytes.error().mensaje();
    const std::string sig = Firmar(*bytes);
    ASSERT_FALSE(sig.empty());
    // Each signature travels with the id that came with its digest, so the pairing doesn't depend
    // on the manifest's order.
    firmas.push_back({d.ID, base64::Codificar(sig, base64::Alfabeto::Estandar, true)});
  }
  ASSERT_TRUE(PostFirmas(cliente, srv.URLStorage(), tanda.sessionid, firmas));
  const auto res = srv.Firmas(tanda.sessionid);
  EXPECT_TRUE(res.todasOk) << (res.errores.empty() ? "" : res.errores.front());
  EXPECT_EQ(res.verificadas, 3);
  // The whole conversation must share one connection.
  EXPECT_EQ(srv.Conexiones(), 1);
  VerificarHeadersDeVersion(srv.Diario());
}

}  // namespace
}  // namespace sellomar::storage
