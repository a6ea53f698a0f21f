// The local servlet server, driven by libcurl as the agent drives it.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "servidor/servidor.h"

namespace sellomar::prueba {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- codecs of the test itself -----------------------------------------------

std::string B64(std::string_view in) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes after the text. A 32-byte digest gets 4 * 11 + 1 = 45 bytes, and the resize to the
  // returned 44 drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

// Same bytes as B64 in the URL alphabet, with the padding cut: a 32-byte digest goes from 44
// characters to 43.
std::string B64URL(std::string_view in) {
  std::string s = B64(in);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Takes both alphabets, padded or not: the URL characters are mapped back and the stripped '='
// restored, because EVP_DecodeBlock accepts only whole groups of four. Bad input gives a marker
// text instead of an exception, so a comparison fails with something readable and Digests finds no
// JSON in it.
std::string DeB64(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), int(s.size()));
  if (n < 0) return "<no es base64>";
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here. For a
  // 32-byte digest it returns 33, one '=' is found and 32 bytes remain. The size checks keep an
  // empty string from being indexed.
  size_t pad = s.size() >= 2 && s[s.size() - 2] == '=' ? 2 : (!s.empty() && s.back() == '=');
  out.resize(size_t(n) - pad);
  return out;
}

// Returns the 32 raw bytes, not hex. They may include NULs, hence the explicit length.
std::string Sha256(std::string_view d) {
  unsigned char md[32];
  EVP_Digest(d.data(), d.size(), md, nullptr, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), 32);
}

// ---- a signer: RSA key and self-signed certificate -----------------------------

struct Firmante {
  // Owned by this struct and freed in the destructor, so a Firmante is handed around by reference
  // and not copied.
  EVP_PKEY* clave = nullptr;
  std::string der;

  // Builds a certificate valid for one hour from now. The subject doubles as issuer and the key
  // signs its own certificate. X509_sign comes last because the signature covers the fields set
  // before it.
  Firmante() {
    clave = EVP_RSA_gen(2048);
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, clave);
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Firmante de Prueba"), -1, -1, 0);
    X509_set_issuer_name(x, n);
    X509_sign(x, clave, EVP_sha256());
    // Starting from null makes i2d_X509 allocate the buffer itself, which is why it goes back
    // through OPENSSL_free once the bytes are copied.
    unsigned char* p = nullptr;
    int len = i2d_X509(x, &p);
    der.assign(reinterpret_cast<char*>(p), size_t(len));
    OPENSSL_free(p);
    X509_free(x);
  }
  ~Firmante() { EVP_PKEY_free(clave); }

  // PKCS#1 v1.5 over a SHA-256 digest, as the token does.
  std::string Firmar(const std::string& digest) const {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(clave, nullptr);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    // Naming the digest algorithm makes OpenSSL wrap the hash in the DigestInfo that PKCS#1 v1.5
    // requires. The input must already be a 32-byte SHA-256 digest: nothing is hashed here.
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    // Two calls: with a null output the first only reports the room needed, 256 bytes for a
    // 2048-bit key, and the second signs and sets the real length.
    size_t n = 0;
    EVP_PKEY_sign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(digest.data()),
                  digest.size());
    std::string sig(n, '\0');
    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                  reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
    sig.resize(n);
    EVP_PKEY_CTX_free(ctx);
    return sig;
  }
};

// Generating an RSA key is slow, so one signer is made on first use and shared by the tests. A
// test that needs a key that doesn't match the certificate makes its own Firmante.
const Firmante& ElFirmante() {
  static Firmante f;
  return f;
}

// ---- a client: one curl handle, so connections are kept alive -----------------

struct Respuesta {
  // Stays 0 when no HTTP answer arrived. When redirects are followed it is the status of the last
  // hop.
  long estado = 0;
  std::string cuerpo;
  // Result of the transfer, separate from the HTTP status: a 400 or 500 still leaves CURLE_OK,
  // while a body cut short gives an error here.
  CURLcode rc = CURLE_OK;
  // Filled only when the answer is a redirect that was not followed.
  std::string Location;
};

// The connection counts the tests check depend on this: calls on one Cliente can reuse its
// connection, and a second Cliente opens another. A curl handle serves one thread at a time, so
// concurrent requests need a Cliente each.
class Cliente {
 public:
  Cliente() : h_(curl_easy_init()) {}
  ~Cliente() { curl_easy_cleanup(h_); }

  // The single path for requests; Get and Put only build the form. It blocks until the transfer
  // ends and sets its options again each time, so a call's headers and redirect choice don't leak
  // into the next.
  Respuesta Post(const std::string& url, const std::string& form, bool seguir = false,
                 std::vector<std::string> extra = {}) {
    Respuesta r;
    curl_slist* hs = nullptr;
    // curl_slist_append copies each string, but libcurl keeps using the list itself during the
    // transfer, so it is freed only after curl_easy_perform.
    for (const auto& e : extra) hs = curl_slist_append(hs, e.c_str());
    hs = curl_slist_append(hs, "X-Sellomar-Version: 1.8.0");
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    // Makes the request a POST and copies the form into the handle. The length is taken up to the
    // first NUL, so binary data has to be encoded before it gets here.
    curl_easy_setopt(h_, CURLOPT_COPYPOSTFIELDS, form.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(h_, CURLOPT_USERAGENT, "Sellomar/1.8.0");
    curl_easy_setopt(h_, CURLOPT_CAINFO, SELLOMAR_TESTCA_DIR "/ca.pem");
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, seguir ? 1L : 0L);
    // Without this libcurl turns a followed 301, 302 or 303 into a GET and the form is lost on the
    // second hop.
    curl_easy_setopt(h_, CURLOPT_POSTREDIR, long(CURL_REDIR_POST_ALL));
    curl_easy_setopt(h_, CURLOPT_ACCEPT_ENCODING, "");
    // Ignores proxies set in the environment; these requests must reach the loopback server
    // directly.
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.cuerpo);
    // The unary plus turns the lambda into a plain function pointer, needed because
    // curl_easy_setopt is variadic and does no conversion. Returning anything but s * n would
    // abort the transfer.
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION,
                     +[](char* p, size_t s, size_t n, void* u) -> size_t {
                       static_cast<std::string*>(u)->append(p, s * n);
                       return s * n;
                     });
    r.rc = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.estado);
    char* loc = nullptr;
    // The string belongs to the curl handle, so it is copied and not freed.
    curl_easy_getinfo(h_, CURLINFO_REDIRECT_URL, &loc);
    if (loc) r.Location = loc;
    curl_slist_free_all(hs);
    return r;
  }

  // A "get" is also a POST; the operation travels in the form's op field. The id is not escaped,
  // so it must need no escaping.
  Respuesta Get(const std::string& url, const std::string& id, bool seguir = false) {
    return Post(url, "id=" + id + "&op=get&v=1_0", seguir);
  }
  // dat is percent-encoded because it can carry '+', '=' or '&', which mean something else in a
  // form. The field order dat, id, op, v is compared literally by the journal test.
  Respuesta Put(const std::string& url, const std::string& id, const std::string& dat) {
    char* e = curl_easy_escape(h_, dat.c_str(), int(dat.size()));
    std::string form = std::string("dat=") + e + "&id=" + id + "&op=put&v=1_0";
    curl_free(e);
    return Post(url, form);
  }

 private:
  CURL* h_;
};

// Takes a list of pairs instead of a map so that a test can repeat an id or choose the order.
// Starting from an explicit array makes an empty list travel as [] and not as null.
std::string Firmas(std::vector<std::pair<std::string, std::string>> items) {
  nlohmann::json j = nlohmann::json::array();
  for (auto& [id, sig] : items) j.push_back({{"id", id}, {"sig_b64", B64(sig)}});
  return "SIGS:" + B64URL(j.dump());
}

// Reads the "DIGESTS:" answer into (id, digest) pairs.
std::vector<std::pair<std::string, std::string>> Digests(const std::string& r) {
  std::vector<std::pair<std::string, std::string>> out;
  // "PENDING", an envelope or an error text all come back as an empty list, so callers check the
  // size before using an item.
  if (r.rfind("DIGESTS:", 0) != 0) return out;
  // With exceptions off, broken JSON gives a discarded value, which is not an array and so ends in
  // the empty list too.
  auto j = nlohmann::json::parse(DeB64(r.substr(8)), nullptr, false);
  if (!j.is_array()) return out;
  for (auto& i : j) out.emplace_back(i.value("id", ""), DeB64(i.value("digest_b64", "")));
  return out;
}

// The certificate pair that chains to the ca.pem which Cliente trusts.
Opciones ConTLS() {
  Opciones o;
  o.tls = true;
  o.cert = SELLOMAR_TESTCA_DIR "/servidor.pem";
  o.clave = SELLOMAR_TESTCA_DIR "/servidor.key";
  return o;
}

class ServidorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv.Iniciar()) << srv.MotivoError(); }
  // Declared before cli, so it is destroyed after it: the client's connection closes first.
  Servidor srv{ConTLS()};
  Cliente cli;
};

// ---- the conversation of one document -------------------------------------------

TEST_F(ServidorTest, UnDocumentoSobrePendingDigestsYFirmas) {
  // The answer gives two ids: fileid is asked for at the retriever, sessionid is written to at the
  // storage servlet.
  auto f = srv.CrearFirma("contenido del documento");
  EXPECT_EQ(srv.Base().rfind("https://localhost:", 0), 0u);
  EXPECT_EQ(f.link, "kyvfirma://sign?fileid=" + f.fileid + "&id=" + f.sessionid +
                        "&rtservlet=https%3A%2F%2Flocalhost%3A" + std::to_string(srv.Puerto()) +
                        "%2Frt&stservlet=https%3A%2F%2Flocalhost%3A" +
                        std::to_string(srv.Puerto()) + "%2Fst");

  auto r = cli.Get(srv.URLRetriever(), f.fileid);
  ASSERT_EQ(r.rc, CURLE_OK) << curl_easy_strerror(r.rc);
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(DeB64(r.cuerpo), R"(<op v="2_0"><e k="mode" v="digest"/></op>)");
  // Without a certificate the envelope keeps coming.
  EXPECT_EQ(cli.Get(srv.URLRetriever(), f.fileid).cuerpo, r.cuerpo);

  const auto& yo = ElFirmante();
  r = cli.Put(srv.URLStorage(), f.sessionid, "CERT:" + B64URL(yo.der));
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.cuerpo, "OK");
  EXPECT_EQ(srv.Certificado(f.sessionid), yo.der);

  // Two PENDING answers come before the digests unless FijarPendientes sets another number.
  EXPECT_EQ(cli.Get(srv.URLRetriever(), f.fileid).cuerpo, "PENDING");
  EXPECT_EQ(cli.Get(srv.URLRetriever(), f.fileid).cuerpo, "PENDING");
  r = cli.Get(srv.URLRetriever(), f.fileid);
  auto d = Digests(r.cuerpo);
  ASSERT_EQ(d.size(), 1u) << r.cuerpo;
  EXPECT_EQ(d[0].first, f.fileid);
  EXPECT_EQ(d[0].second, Sha256("contenido del documento"));
  EXPECT_EQ(r.cuerpo.find('='), std::string::npos);  // URL-safe, no padding

  EXPECT_FALSE(srv.Firmas(f.sessionid).recibidas);
  r = cli.Put(srv.URLStorage(), f.sessionid, Firmas({{f.fileid, yo.Firmar(d[0].second)}}));
  EXPECT_EQ(r.estado, 200);
  EXPECT_EQ(r.cuerpo, "OK");
  auto res = srv.Firmas(f.sessionid);
  EXPECT_TRUE(res.recibidas);
  EXPECT_TRUE(res.todasOk);
  EXPECT_EQ(res.verificadas, 1);
  EXPECT_EQ(res.ids, std::vector<std::string>{f.fileid});

  // One kept-alive TLS connection carried all of it.
  EXPECT_EQ(srv.Conexiones(), 1);
}

// Each case gets a new document whose certificate has been accepted, so the 400 can only come from
// the signatures sent. The expected text pins down which check refused them.
TEST_F(ServidorTest, FirmasQueNoVerificanSeRechazan) {
  const auto& yo = ElFirmante();
  Firmante otro;
  struct Caso {
    const char* nombre;
    // A function and not a string, because the ids and the digest exist only after CrearFirma.
    std::function<std::string(const Servidor::Firma&)> dat;
    const char* motivo;
  };
  const std::string digestAjeno = Sha256("otro texto");
  std::vector<Caso> casos = {
      {"digest de otro documento",
       [&](const auto& f) { return Firmas({{f.fileid, yo.Firmar(digestAjeno)}}); },
       "la firma no verifica"},
      {"clave de otro certificado",
       [&](const auto& f) { return Firmas({{f.fileid, otro.Firmar(srv.Digest(f.fileid))}}); },
       "la firma no verifica"},
      {"id desconocido",
       [&](const auto& f) { return Firmas({{"zzz", yo.Firmar(srv.Digest(f.fileid))}}); },
       "no es de esta sesión"},
      {"lista vacía", [&](const auto&) { return Firmas({}); }, "sin firma"},
      {"firmado dos veces",
       [&](const auto& f) {
         // The signature itself verifies; only its repetition is wrong.
         auto s = yo.Firmar(srv.Digest(f.fileid));
         return Firmas({{f.fileid, s}, {f.fileid, s}});
       },
       "firmado dos veces"},
      {"base64 con relleno",
       [&](const auto& f) {
         // Ids and signature are right here, so only the added padding can cause the refusal.
         return Firmas({{f.fileid, yo.Firmar(srv.Digest(f.fileid))}}) + "==";
       },
       "base64 URL sin relleno"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    auto f = srv.CrearFirma(c.nombre);
    ASSERT_EQ(cli.Put(srv.URLStorage(), f.sessionid, "CERT:" + B64URL(yo.der)).cuerpo, "OK");
    auto r = cli.Put(srv.URLStorage(), f.sessionid, c.dat(f));
    EXPECT_EQ(r.estado, 400);
    EXPECT_NE(r.cuerpo.find(c.motivo), std::string::npos) << r.cuerpo;
    auto res = srv.Firmas(f.sessionid);
    // A refused delivery still counts as received. Code that waits for signatures must look at
    // todasOk as well.
    EXPECT_TRUE(res.recibidas);
    EXPECT_FALSE(res.todasOk);
  }
  // Signatures before any certificate are refused too.
  auto f = srv.CrearFirma("sin cert");
  auto r = cli.Put(srv.URLStorage(), f.sessionid, Firmas({{f.fileid, yo.Firmar(srv.Digest(f.fileid))}}));
  EXPECT_EQ(r.estado, 400);
  EXPECT_NE(r.cuerpo.find("no hay certificado"), std::string::npos);
}

TEST_F(ServidorTest, TandaManifiestoDigestsEnOrdenYPalabras) {
  auto t = srv.CrearTanda({"uno", "dos", "tres"});
  ASSERT_EQ(t.docs.size(), 3u);
  // A batch link carries the manifest id where a single document's link has fileid.
  EXPECT_EQ(t.link.rfind("kyvfirma://batch?manifest=" + t.manifest + "&id=" + t.sessionid + "&", 0), 0u);
  std::string esperado = "<batch v=\"1_2\" n=\"3\">";
  for (const auto& d : t.docs)
    esperado += "<d fileid=\"" + d.fileid + "\" id=\"" + d.sessionid + "\"/>";
  esperado += "</batch>";
  EXPECT_EQ(DeB64(cli.Get(srv.URLRetriever(), t.manifest).cuerpo), esperado);

  srv.FijarPendientes(t.manifest, 0);
  const auto& yo = ElFirmante();
  // One certificate, on the batch's session, is enough: the digests of all three documents then
  // come in one answer to the manifest id.
  ASSERT_EQ(cli.Put(srv.URLStorage(), t.sessionid, "CERT:" + B64URL(yo.der)).cuerpo, "OK");
  auto d = Digests(cli.Get(srv.URLRetriever(), t.manifest).cuerpo);
  ASSERT_EQ(d.size(), 3u);
  std::vector<std::pair<std::string, std::string>> firmas;
  const char* textos[] = {"uno", "dos", "tres"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(d[i].first, t.docs[i].fileid);
    EXPECT_EQ(d[i].second, Sha256(textos[i]));
    firmas.emplace_back(d[i].first, yo.Firmar(d[i].second));
  }
  // Missing one document: refused, nothing counted as complete.
  auto dos = firmas;
  // Drops the last document, "tres", so the refusal must name docs[2]. The same session then
  // accepts the full list, so a refusal doesn't close it.
  dos.pop_back();
  auto r = cli.Put(srv.URLStorage(), t.sessionid, Firmas(dos));
  EXPECT_EQ(r.estado, 400);
  EXPECT_NE(r.cuerpo.find(t.docs[2].fileid + ": sin firma"), std::string::npos) << r.cuerpo;
  EXPECT_EQ(cli.Put(srv.URLStorage(), t.sessionid, Firmas(firmas)).cuerpo, "OK");
  EXPECT_EQ(srv.Firmas(t.sessionid).verificadas, 3);
  EXPECT_TRUE(srv.Firmas(t.sessionid).todasOk);

  // Control words are kept by session: each document's own CANCEL stays apart from the batch's
  // BATCH_FAILED.
  for (const auto& doc : t.docs)
    EXPECT_EQ(cli.Put(srv.URLStorage(), doc.sessionid, "CANCEL").cuerpo, "OK");
  EXPECT_EQ(cli.Put(srv.URLStorage(), t.sessionid, "BATCH_FAILED").cuerpo, "OK");
  EXPECT_EQ(srv.Palabras(t.docs[1].sessionid), std::vector<std::string>{"CANCEL"});
  EXPECT_EQ(srv.Palabras(t.sessionid), std::vector<std::string>{"BATCH_FAILED"});

  // An unknown id is a 404 at both servlets, while an unknown word for a known session is a 400.
  EXPECT_EQ(cli.Get(srv.URLRetriever(), "desconocido").estado, 404);
  EXPECT_EQ(cli.Put(srv.URLStorage(), "desconocido", "CANCEL").estado, 404);
  EXPECT_EQ(cli.Put(srv.URLStorage(), t.sessionid, "OTRA_COSA").estado, 400);
}

TEST_F(ServidorTest, DiarioGuardaCamposHeadersYConexiones) {
  auto f = srv.CrearFirma("x");
  // The query string is there to tell ruta, which leaves it out, from objetivo, which keeps it.
  cli.Post(srv.URLRetriever() + "?a=1", "id=" + f.fileid + "&op=get&v=1_0", false,
           {"X-Otra: valor"});
  cli.Put(srv.URLStorage(), f.sessionid, "CANCEL");
  auto d = srv.Diario();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].endpoint, "rt");
  EXPECT_EQ(d[0].op, "get");
  EXPECT_EQ(d[0].id, f.fileid);
  EXPECT_EQ(d[0].v, "1_0");
  EXPECT_EQ(d[0].ruta, "/rt");
  EXPECT_EQ(d[0].objetivo, "/rt?a=1");
  EXPECT_EQ(d[0].estado, 200);
  // Asked in lower case on purpose: the header was sent as X-Sellomar-Version, and the lookup must
  // ignore case.
  EXPECT_EQ(d[0].Header("x-sellomar-version"), "1.8.0");
  EXPECT_EQ(d[0].Header("User-Agent"), "Sellomar/1.8.0");
  EXPECT_EQ(d[0].Header("X-Otra"), "valor");
  // The client sent no such header; the port is reported in puertoRemoto instead.
  EXPECT_EQ(d[0].Header("REMOTE_PORT"), "");
  EXPECT_EQ(d[1].endpoint, "st");
  EXPECT_EQ(d[1].dat, "CANCEL");
  EXPECT_EQ(d[1].cuerpo, "dat=CANCEL&id=" + f.sessionid + "&op=put&v=1_0");
  // The same remote port means that both requests used the same connection.
  EXPECT_EQ(d[1].puertoRemoto, d[0].puertoRemoto);

  Cliente otro;
  otro.Get(srv.URLRetriever(), f.fileid);
  EXPECT_EQ(srv.Conexiones(), 2);
  srv.LimpiarDiario();
  EXPECT_TRUE(srv.Diario().empty());
}

TEST_F(ServidorTest, MuchosGetsEnUnaConexion) {
  auto f = srv.CrearFirma("x");
  // Keeps the answer at PENDING past the usual two, so the loop can run 200 times. A limit on
  // requests per connection would show up as a second connection.
  srv.SiemprePendiente(f.fileid);
  cli.Put(srv.URLStorage(), f.sessionid, "CERT:" + B64URL(ElFirmante().der));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(cli.Get(srv.URLRetriever(), f.fileid).cuerpo, "PENDING");
  EXPECT_EQ(srv.Conexiones(), 1);
}

// ---- faults ---------------------------------------------------------------------

TEST_F(ServidorTest, FallasDeRespuesta) {
  const auto& yo = ElFirmante();
  auto f = srv.CrearFirma("x");
  std::string cert = "CERT:" + B64URL(yo.der);

  // CERT: failing leaves no certificate behind.
  int h = srv.FallarPut("CERT:", 500, "caído");
  auto r = cli.Put(srv.URLStorage(), f.sessionid, cert);
  EXPECT_EQ(r.estado, 500);
  EXPECT_EQ(r.cuerpo, "caído");
  EXPECT_FALSE(srv.Certificado(f.sessionid));
  srv.QuitarFalla(h);
  EXPECT_EQ(cli.Put(srv.URLStorage(), f.sessionid, cert).cuerpo, "OK");

  // A refused control word for one id only.
  auto g = srv.CrearFirma("y");
  // Bound to f's session: the same word for g is still accepted below. The refused word is
  // answered 500 "NO" and not recorded.
  srv.RechazarPalabra(f.sessionid, "CANCEL");
  r = cli.Put(srv.URLStorage(), f.sessionid, "CANCEL");
  EXPECT_EQ(r.estado, 500);
  EXPECT_EQ(r.cuerpo, "NO");
  EXPECT_TRUE(srv.Palabras(f.sessionid).empty());
  EXPECT_EQ(cli.Put(srv.URLStorage(), g.sessionid, "CANCEL").cuerpo, "OK");

  // The next N requests, whatever they are.
  srv.FallarSiguientes(2, 503, "ocupado");
  EXPECT_EQ(cli.Get(srv.URLRetriever(), g.fileid).estado, 503);
  EXPECT_EQ(cli.Get(srv.URLRetriever(), g.fileid).estado, 503);
  EXPECT_EQ(cli.Get(srv.URLRetriever(), g.fileid).estado, 200);

  // Handled, then answered differently: the signatures are kept.
  srv.FijarPendientes(f.fileid, 0);
  auto d = Digests(cli.Get(srv.URLRetriever(), f.fileid).cuerpo);
  ASSERT_EQ(d.size(), 1u);
  Falla p;
  p.prefijoDat = "SIGS:";
  p.estado = 500;
  // The request is handled before the fault answers, so the client sees a 500 although the
  // signatures were stored and verified.
  p.procesar = true;
  srv.AgregarFalla(p);
  EXPECT_EQ(cli.Put(srv.URLStorage(), f.sessionid, Firmas({{f.fileid, yo.Firmar(d[0].second)}})).estado, 500);
  EXPECT_TRUE(srv.Firmas(f.sessionid).todasOk);

  srv.QuitarFallas();
  EXPECT_EQ(cli.Get(srv.URLRetriever(), g.fileid).estado, 200);
}

TEST_F(ServidorTest, DigestsAlterados) {
  const auto& yo = ElFirmante();
  struct Caso {
    Alteracion a;
    // How many entries Digests can read from the altered answer. Vacia and Basura both give 0, but
    // both keep the "DIGESTS:" prefix.
    size_t items;
  };
  for (auto [a, items] : {Caso{Alteracion::UnoDeMas, 2}, Caso{Alteracion::DigestCorto, 1},
                          Caso{Alteracion::Vacia, 0}, Caso{Alteracion::IdsCambiados, 1},
                          Caso{Alteracion::Basura, 0}}) {
    auto f = srv.CrearFirma("x");
    srv.FijarPendientes(f.fileid, 0);
    srv.AlterarDigests(f.fileid, a);
    cli.Put(srv.URLStorage(), f.sessionid, "CERT:" + B64URL(yo.der));
    std::string r = cli.Get(srv.URLRetriever(), f.fileid).cuerpo;
    ASSERT_EQ(r.rfind("DIGESTS:", 0), 0u);
    auto d = Digests(r);
    EXPECT_EQ(d.size(), items) << r;
    if (a == Alteracion::DigestCorto) {
      // 20 bytes, where SHA-256 has 32.
      EXPECT_EQ(d[0].second.size(), 20u);
    }
    if (a == Alteracion::IdsCambiados) {
      EXPECT_NE(d[0].first, f.fileid);
    }
  }
  auto f = srv.CrearFirma("x");
  srv.FijarPendientes(f.fileid, 1);
  // Replaces only the digests answer: the certificate is still required and the one PENDING still
  // comes first.
  srv.FijarRespuestaDigests(f.fileid, "cualquier cosa");
  cli.Put(srv.URLStorage(), f.sessionid, "CERT:" + B64URL(yo.der));
  EXPECT_EQ(cli.Get(srv.URLRetriever(), f.fileid).cuerpo, "PENDING");
  EXPECT_EQ(cli.Get(srv.URLRetriever(), f.fileid).cuerpo, "cualquier cosa");
}

TEST_F(ServidorTest, SobreYManifiestoConfigurables) {
  auto f = srv.CrearFirma("x");
  // Values are escaped for XML: "a&b" must come out as "a&amp;b".
  srv.FijarSobre(f.fileid, Sobre{"1_0", {{"dat", "QUJD"}, {"mode", "a&b"}}, {}, {}});
  EXPECT_EQ(DeB64(cli.Get(srv.URLRetriever(), f.fileid).cuerpo),
            R"(<op v="1_0"><e k="dat" v="QUJD"/><e k="mode" v="a&amp;b"/></op>)");
  Sobre crudo;
  // A raw answer is sent as it stands, without the base64 that wraps an envelope.
  crudo.respuesta = "<html>error</html>";
  srv.FijarSobre(f.fileid, crudo);
  EXPECT_EQ(cli.Get(srv.URLRetriever(), f.fileid).cuerpo, "<html>error</html>");

  auto t = srv.CrearTanda({"a", "b"});
  Manifiesto m;
  m.version = "1_3";
  m.n = "x";
  // items is optional: once emplaced, the list replaces the batch's own documents; left unset, the
  // real ones are listed.
  m.items.emplace();
  m.items->emplace_back("F1", "S1");
  srv.FijarManifiesto(t.manifest, m);
  EXPECT_EQ(DeB64(cli.Get(srv.URLRetriever(), t.manifest).cuerpo),
            R"(<batch v="1_3" n="x"><d fileid="F1" id="S1"/></batch>)");
  // Clears the version, n and items set above, so the default version 1_2 returns and only the n
  // attribute is missing.
  m = {};
  m.sinN = true;
  srv.FijarManifiesto(t.manifest, m);
  EXPECT_EQ(DeB64(cli.Get(srv.URLRetriever(), t.manifest).cuerpo).rfind("<batch v=\"1_2\"><d ", 0), 0u);
}

TEST_F(ServidorTest, RespuestaGrandeExacta) {
  auto f = srv.CrearFirma("x");
  // 50 * 1024 * 1024 bytes and one more: the size must be exact to the byte on both sides of that
  // mark.
  for (size_t n : {size_t{52428800}, size_t{52428801}}) {
    int h = srv.RespuestaGrande(f.fileid, n);
    auto r = cli.Get(srv.URLRetriever(), f.fileid);
    EXPECT_EQ(r.estado, 200);
    EXPECT_EQ(r.cuerpo.size(), n);
    // Removed before the next size is set, so that this fault doesn't answer the second request.
    srv.QuitarFalla(h);
  }
  Falla t;
  t.id = f.fileid;
  // Only half of tamano arrives, 2000 of 4000 bytes, and the client sees it as a transfer error,
  // not as a status.
  t.truncar = true;
  t.tamano = 4000;
  srv.AgregarFalla(t);
  auto r = cli.Get(srv.URLRetriever(), f.fileid);
  EXPECT_NE(r.rc, CURLE_OK);
  EXPECT_EQ(r.cuerpo.size(), 2000u);
}

TEST_F(ServidorTest, RedireccionesAOtraRutaYAOtroServidor) {
  auto f = srv.CrearFirma("x");
  // Only the exact servlet request is redirected; /rt/nuevo answers normally, so the journal ends
  // with two entries, one per hop.
  srv.Redirigir("rt", srv.Base() + "/rt/nuevo", 307);
  auto r = cli.Get(srv.URLRetriever(), f.fileid, /*seguir=*/true);
  EXPECT_EQ(r.estado, 200);
  EXPECT_FALSE(DeB64(r.cuerpo).empty());
  auto d = srv.Diario();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].estado, 307);
  EXPECT_EQ(d[1].ruta, "/rt/nuevo");
  EXPECT_EQ(d[1].op, "get");  // the form travelled again
  EXPECT_EQ(d[1].Header("X-Sellomar-Version"), "1.8.0");

  // A foreign instance on 127.0.0.2, plain HTTP.
  Opciones o;
  o.host = "127.0.0.2";
  Servidor ajeno(o);
  ASSERT_TRUE(ajeno.Iniciar()) << ajeno.MotivoError();
  EXPECT_EQ(ajeno.Base(), "http://127.0.0.2:" + std::to_string(ajeno.Puerto()));
  srv.QuitarFallas();
  srv.Redirigir("st", ajeno.URLStorage(), 308);
  // Not followed, so the client reports the target and stops there. The word must not be recorded
  // by the server that redirected it.
  r = cli.Put(srv.URLStorage(), f.sessionid, "CANCEL");
  EXPECT_EQ(r.estado, 308);
  EXPECT_EQ(r.Location, ajeno.URLStorage());
  EXPECT_TRUE(srv.Palabras(f.sessionid).empty());
}

TEST_F(ServidorTest, DemoraAcotadaYDetenerLaCorta) {
  auto f = srv.CrearFirma("x");
  srv.Demorar("rt", 150);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cli.Get(srv.URLRetriever(), f.fileid).estado, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);

  // A long delay in progress and an idle kept-alive connection do not hold up the stop.
  srv.QuitarFallas();
  // A separate client, because the thread below uses cli and a curl handle can't be shared between
  // threads.
  Cliente ocioso;
  ocioso.Get(srv.URLRetriever(), f.fileid);
  srv.Demorar("rt", 60000);
  std::thread pedido([&] { cli.Get(srv.URLRetriever(), f.fileid); });
  // Counts the two finished gets plus the one in the thread, so the stop happens while the
  // 60-second delay is running and not before the request arrives.
  ASSERT_TRUE(srv.EsperarPeticiones(3, 5s));
  t0 = std::chrono::steady_clock::now();
  srv.Detener();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // Returns soon because the stop has already ended the delayed request.
  pedido.join();
}

TEST(ServidorSinTLS, HTTPEnLoopbackYArchivoDeDiario) {
  fs::path dir = fs::path(SELLOMAR_BUILD_DIR) / "tmp-servidor-test";
  fs::create_directories(dir);
  fs::path diario = dir / "diario.jsonl";
  // A journal left by an earlier run would otherwise supply the first line read below.
  fs::remove(diario);
  Opciones o;
  o.archivoDiario = diario.string();
  Servidor srv(o);
  ASSERT_TRUE(srv.Iniciar());
  EXPECT_EQ(srv.Base(), "http://127.0.0.1:" + std::to_string(srv.Puerto()));
  auto f = srv.CrearFirma("x");
  Cliente cli;
  EXPECT_EQ(cli.Put(srv.URLStorage(), f.sessionid, "CANCEL").cuerpo, "OK");
  srv.Detener();
  std::ifstream in(diario);
  std::string linea;
  ASSERT_TRUE(std::getline(in, linea));
  auto j = nlohmann::json::parse(linea);
  EXPECT_EQ(j["dat"], "CANCEL");
  EXPECT_EQ(j["endpoint"], "st");
  EXPECT_EQ(j["estado"], 200);

  // A bad TLS pair is reported, not served.
  Opciones malo = ConTLS();
  malo.clave = SELLOMAR_TESTCA_DIR "/ajeno.key";
  Servidor s2(malo);
  EXPECT_FALSE(s2.Iniciar());
  EXPECT_FALSE(s2.MotivoError().empty());
}

// ---- the program -------------------------------------------------------------------

TEST(ServidorPrograma, ImprimeElLinkYTerminaTrasElCancel) {
  fs::path dir = fs::path(SELLOMAR_BUILD_DIR) / "tmp-servidor-programa";
  // Starts from an empty folder: a leftover document would join the batch and break the expected
  // n="2".
  fs::remove_all(dir);
  fs::create_directories(dir / "docs");
  std::ofstream(dir / "docs" / "a.txt") << "primero";
  std::ofstream(dir / "docs" / "b.txt") << "segundo";
  int tubo[2];
  ASSERT_EQ(pipe(tubo), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The program's standard output goes into the pipe, where the test reads first the link and
    // later the summary.
    dup2(tubo[1], 1);
    close(tubo[0]);
    std::string d = (dir / "docs").string(), r = (dir / "resumen.txt").string();
    execl(SERVIDOR_PRUEBA, SERVIDOR_PRUEBA, "--dir", d.c_str(), "--tanda", "--salir-tras-firmas",
          "--resumen", r.c_str(), "--pendientes", "0", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves at once, without running the exit handlers of the
    // test process that was forked.
    _exit(127);
  }
  // The parent must drop its write end, or the final read would never see end of file after the
  // program exits.
  close(tubo[1]);
  std::string salida;
  // One byte at a time, so that nothing after the link's line is consumed; the rest is compared
  // with the summary later.
  char c;
  while (read(tubo[0], &c, 1) == 1 && c != '\n') salida += c;
  ASSERT_EQ(salida.rfind("kyvfirma://batch?manifest=", 0), 0u) << salida;
  // rtservlet and stservlet are percent-encoded; take them apart.
  auto valor = [&](const std::string& k) {
    // Finds the first match of the name, even inside a longer one: "id=" would also match in
    // "fileid=", but a batch link has no fileid.
    auto i = salida.find(k + "=");
    auto fin = salida.find('&', i);
    // Skips the name and its '=' and stops before the next '&'. For "id=S1&" with i = 0 and fin =
    // 5 the length is 5 - 0 - 2 - 1 = 2, which gives "S1". The last parameter has no '&' and runs
    // to the end.
    std::string v = salida.substr(i + k.size() + 1, fin == std::string::npos ? std::string::npos : fin - i - k.size() - 1);
    int n = 0;
    char* u = curl_easy_unescape(nullptr, v.c_str(), int(v.size()), &n);
    std::string out(u, size_t(n));
    curl_free(u);
    return out;
  };
  std::string rt = valor("rtservlet"), st = valor("stservlet"), id = valor("id");
  Cliente cli;
  std::string m = DeB64(cli.Get(rt, valor("manifest")).cuerpo);
  EXPECT_NE(m.find("n=\"2\""), std::string::npos) << m;
  auto r = cli.Put(st, id, "BATCH_CANCEL");
  EXPECT_EQ(r.cuerpo, "OK") << st << " " << id << " " << r.estado << " " << curl_easy_strerror(r.rc);

  // waitpid leaves this untouched while the program is still running, and -1 doesn't read as a
  // normal exit, so a timeout falls into the branch that kills it.
  int estado = -1;
  // Up to 100 waits of 50 ms, about five seconds in all.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &estado, WNOHANG) == pid) break;
    std::this_thread::sleep_for(50ms);
  }
  if (!WIFEXITED(estado)) {
    kill(pid, SIGTERM);
    // Collects the killed program, so it doesn't stay behind as a zombie.
    waitpid(pid, &estado, 0);
    FAIL() << "servidor_prueba no terminó";
  }
  EXPECT_EQ(WEXITSTATUS(estado), 0);
  std::string resto;
  while (read(tubo[0], &c, 1) == 1) resto += c;
  close(tubo[0]);
  EXPECT_NE(resto.find("BATCH_CANCEL"), std::string::npos) << resto;
  std::ifstream in(dir / "resumen.txt");
  std::string resumen((std::istreambuf_iterator<char>(in)), {});
  // The summary file must hold exactly what was printed after the link line.
  EXPECT_EQ(resumen, resto);
}

}  // namespace
}  // namespace sellomar::prueba
