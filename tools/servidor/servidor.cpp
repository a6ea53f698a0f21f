// Local servlet server for tests and the demo. It keeps everything in memory:
// documents, sessions, the certificate and signatures put for each session and
// a journal of every request.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include "servidor/servidor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <httplib.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace sellomar::prueba {

// ---------------------------------------------------------------------------
// Small codecs, kept apart from the agent's own so that a fault in one is not
// hidden by the same fault in the other.
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters. A tail of one or two bytes becomes two or three characters,
// then "=" up to four when relleno is set. The single byte "A" (0x41) gives indexes 16 and 16, so
// "QQ==" with padding and "QQ" without it.
std::string b64(std::string_view in, bool url, bool relleno) {
  const char* t = url ? kURL : kStd;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                 uint8_t(in[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  size_t resto = in.size() - i;
  if (resto == 1) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    if (relleno) out += "==";
  } else if (resto == 2) {
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    if (relleno) out += "=";
  }
  return out;
}

// Strict decoding: one alphabet, padding exactly as asked.
std::optional<std::string> deb64(std::string_view in, bool url, bool relleno) {
  // Returns nullopt for text that breaks the asked form, so callers can tell a bad message from an
  // empty one. Since "=" is in neither alphabet, padding sent when relleno is false is refused by
  // the character lookup.
  const char* t = url ? kURL : kStd;
  size_t pad = 0;
  if (relleno) {
    // Padded text must come in groups of four before the "=" signs are removed, so "QQ" is refused
    // here while "QQ==" goes on as "QQ" with pad 2.
    if (in.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
    in.remove_suffix(pad);
  }
  // A leftover single character carries just 6 bits, too few for a byte, so no encoder produces
  // that length.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // strchr also finds the terminating zero of the table, so a zero byte in the input has to be
    // ruled out first or it would decode as index 64.
    const char* p = c ? std::strchr(t, c) : nullptr;
    if (!p) return std::nullopt;
    // Old bits shift off the top of the unsigned accumulator without harm: bits is at most 12
    // here, and the mask below keeps one byte.
    acc = (acc << 6) | uint32_t(p - t);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// The result is the raw 32 bytes, not hex. verificarFirma needs them in this form, and
// listaDigests encodes them itself.
std::string sha256(std::string_view datos) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(datos.data(), datos.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string hexAleatorio(size_t n) {
  // Rounds up for odd lengths: n = 5 takes 3 bytes, gives 6 digits, and the final resize drops the
  // last one.
  std::string bytes((n + 1) / 2, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size()));
  static const char h[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  out.resize(n);
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "a%2Fb+c" becomes "a/b c". A "%" without two hex digits after it, as in
// "50%" or "%zz", is kept as it stands instead of failing the whole field.
std::string desescapar(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hexVal(s[i + 1]) >= 0 &&
               hexVal(s[i + 2]) >= 0) {
      out += char(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Percent-encodes everything but the unreserved URL characters. A space becomes "%20" and not "+",
// so the text also reads correctly for a decoder that doesn't follow the form rules.
std::string escapar(std::string_view s) {
  static const char h[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += h[c >> 4];
      out += h[c & 15];
    }
  }
  return out;
}

// Form fields; the first value of a repeated field wins.
std::map<std::string, std::string> leerFormulario(std::string_view cuerpo) {
  std::map<std::string, std::string> campos;
  size_t i = 0;
  // The bound is inclusive so that the loop ends through i = fin + 1 after the last field, which
  // has no "&" behind it. An empty body makes one pass with an empty pair, which is skipped.
  while (i <= cuerpo.size()) {
    size_t fin = cuerpo.find('&', i);
    if (fin == std::string_view::npos) fin = cuerpo.size();
    std::string_view par = cuerpo.substr(i, fin - i);
    if (!par.empty()) {
      size_t eq = par.find('=');
      // Splitting comes before unescaping, so "%26" and "%3D" inside a value don't act as
      // separators. Without "=", eq is npos and the whole pair becomes the name, with an empty
      // value.
      std::string k = desescapar(par.substr(0, eq));
      std::string v = eq == std::string_view::npos ? "" : desescapar(par.substr(eq + 1));
      campos.emplace(std::move(k), std::move(v));
    }
    i = fin + 1;
  }
  return campos;
}

// Verifies one signature over a SHA-256 digest with the certificate's key.
std::string verificarFirma(const std::string& der, const std::string& digest,
                           const std::string& firma) {
  // An empty return means the signature verified; otherwise the text says which step failed.
  // d2i_X509 moves the pointer it is given, hence the separate p.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x) return "el certificado no es DER válido";
  EVP_PKEY* k = X509_get_pubkey(x);
  // X509_get_pubkey returned its own reference to the key, so the certificate can go now while k
  // lives until EVP_PKEY_free.
  X509_free(x);
  if (!k) return "el certificado no tiene clave pública legible";
  std::string error;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  // EVP_PKEY_verify works on a finished digest, so the context must be told that it is SHA-256.
  // The PKCS#1 v1.5 padding is set just for RSA keys, because that call fails for other types such
  // as EC.
  if (!ctx || EVP_PKEY_verify_init(ctx) <= 0 ||
      (EVP_PKEY_base_id(k) == EVP_PKEY_RSA &&
       EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0) ||
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) <= 0) {
    error = "no se pudo preparar la verificación";
  } else if (EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(firma.data()),
                             firma.size(),
                             reinterpret_cast<const unsigned char*>(digest.data()),
                             digest.size()) != 1) {
    error = "la firma no verifica";
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(k);
  return error;
}

// A text shorter than the prefix compares as different; substr from position 0 doesn't throw.
bool empiezaCon(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string CodificarB64(std::string_view datos) { return b64(datos, false, true); }

// Header names are compared without regard to case, as HTTP requires. Returns the first match, or
// an empty string, so a missing header and an empty one look the same.
std::string Peticion::Header(const std::string& nombre) const {
  for (const auto& [k, valor] : headers) {
    if (k.size() == nombre.size() &&
        std::equal(k.begin(), k.end(), nombre.begin(),
                   [](char a, char b) { return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b)); }))
      return valor;
  }
  return "";
}

// ---------------------------------------------------------------------------

struct Servidor::Impl {
  struct Doc {
    std::string contenido, digest, sessionid;
  };
  // What the server knows of one session. A single signature has one entry in fileids; a batch
  // session lists its documents, which also have sessions of their own.
  struct Sesion {
    bool tanda = false;
    std::string recuperable;            // file id or manifest id answered by the retriever
    std::vector<std::string> fileids;   // documents signed under this session
    // DER bytes put with "CERT:". Its presence moves the session on: from then on the retriever
    // answers digests instead of the envelope or manifest.
    std::optional<std::string> cert;
    Resultado_Firmas firmas;
    std::string jsonFirmas;
    std::vector<std::string> palabras;
  };
  // What the retriever answers for one file id or manifest id, with the overrides that tests set
  // through the Fijar methods and AlterarDigests.
  struct Recuperable {
    std::string sessionid;
    // How many more times to answer PENDING once the certificate is there; a negative value means
    // without end.
    int pendientes = 0;
    std::optional<Sobre> sobre;
    std::optional<Manifiesto> manifiesto;
    Alteracion alteracion = Alteracion::Ninguna;
    std::optional<std::string> respuestaDigests;
  };
  struct FallaActiva {
    int handle;
    Falla f;
  };

  Opciones o;
  std::unique_ptr<httplib::Server> http;
  std::thread hilo;
  // Set by the listening thread when the accept loop has returned. Iniciar reads it to give up
  // early and Detener to know when to stop cutting connections.
  std::atomic<bool> terminado{false};
  std::atomic<bool> deteniendo{false};
  std::atomic<int> enCurso{0};  // requests taken and not yet answered
  std::atomic<int> activos{0};  // handlers running
  int puerto = 0;
  std::string motivo;

  // Guards the maps, the faults and the journal. It isn't recursive: the answer builders below
  // expect it to be held already, while esperar takes it itself and must be called without it.
  mutable std::mutex mu;
  std::condition_variable cv;  // journal growth and Detener
  std::map<std::string, Doc> docs;
  std::map<std::string, Sesion> sesiones;
  std::map<std::string, Recuperable> recuperables;
  std::map<std::string, std::string> paginas;  // GET path -> HTML, outside the journal
  std::vector<FallaActiva> fallas;
  int proximoHandle = 1;
  std::vector<Peticion> diario;
  // Runs parallel to diario, one number per entry, so both must grow and be cleared together. It
  // lets a request find its own entry again after LimpiarDiario has shifted or removed others.
  std::vector<uint64_t> secuencias;
  uint64_t secuencia = 0;
  // Separate from mu, so that writing to disk doesn't hold up requests that need the state.
  std::mutex muArchivo;

  explicit Impl(Opciones op) : o(std::move(op)) {}

  // Call with mu held, and enter the id in one of the maps before asking for another: uniqueness
  // is checked against the three maps and nothing else remembers an id that was handed out.
  std::string nuevoId() {
    for (;;) {
      std::string id = hexAleatorio(12);
      if (!docs.count(id) && !sesiones.count(id) && !recuperables.count(id)) return id;
    }
  }

  // Used for the URLs given out; binding keeps using o.host.
  std::string nombreHost() const {
    if (!o.nombre.empty()) return o.nombre;
    if (o.tls && o.host == "127.0.0.1") return "localhost";
    return o.host;
  }

  // --- answers of the retriever -------------------------------------------
  std::string listaDigests(const Recuperable& r, const Sesion& s) {
    // A fixed answer wins over an alteration. Normally the result is "DIGESTS:" plus a JSON list
    // in URL base64 without padding, while the digests inside the list use the standard alphabet
    // with padding. Vacia gives the list "[]", so "DIGESTS:W10".
    if (r.respuestaDigests) return *r.respuestaDigests;
    if (r.alteracion == Alteracion::Basura) return "DIGESTS:%%%esto-no-es-base64%%%";
    nlohmann::json lista = nlohmann::json::array();
    if (r.alteracion != Alteracion::Vacia) {
      int i = 0;
      for (const auto& f : s.fileids) {
        std::string digest = docs.at(f).digest;
        // Cuts the first digest from 32 to 20 bytes; the others stay whole, so the list is wrong
        // in a single place.
        if (r.alteracion == Alteracion::DigestCorto && i == 0) digest.resize(20);
        std::string id = r.alteracion == Alteracion::IdsCambiados ? "otro" + std::to_string(i) : f;
        lista.push_back({{"id", id}, {"digest_b64", b64(digest, false, true)}});
        ++i;
      }
      if (r.alteracion == Alteracion::UnoDeMas)
        lista.push_back({{"id", "extra" + hexAleatorio(6)},
                         {"digest_b64", b64(sha256("extra"), false, true)}});
    }
    return "DIGESTS:" + b64(lista.dump(), true, false);
  }

  std::string sobre(const Recuperable& r) {
    // Overrides go from the outside in: respuesta is sent as it is, xml is still wrapped in
    // base64, and otherwise the XML is built from version and entradas.
    Sobre sb = r.sobre.value_or(Sobre{});
    if (sb.respuesta) return *sb.respuesta;
    std::string xml;
    if (sb.xml) {
      xml = *sb.xml;
    } else {
      xml = "<op v=\"" + EscaparXML(sb.version) + "\">";
      for (const auto& [k, v] : sb.entradas)
        xml += "<e k=\"" + EscaparXML(k) + "\" v=\"" + EscaparXML(v) + "\"/>";
      xml += "</op>";
    }
    return b64(xml, false, true);
  }

  std::string manifiesto(const Recuperable& r, const Sesion& s) {
    Manifiesto m = r.manifiesto.value_or(Manifiesto{});
    if (m.respuesta) return *m.respuesta;
    std::string xml;
    if (m.xml) {
      xml = *m.xml;
    } else {
      std::vector<std::pair<std::string, std::string>> items;
      if (m.items) {
        items = *m.items;
      } else {
        // Pairs every document with its own session id, not with the batch's.
        for (const auto& f : s.fileids) items.emplace_back(f, docs.at(f).sessionid);
      }
      xml = "<batch v=\"" + EscaparXML(m.version) + "\"";
      // The count normally follows the items, but a test can set one that disagrees with the list,
      // or leave the attribute out with sinN.
      if (!m.sinN) xml += " n=\"" + EscaparXML(m.n.value_or(std::to_string(items.size()))) + "\"";
      xml += ">";
      for (const auto& [f, id] : items)
        xml += "<d fileid=\"" + EscaparXML(f) + "\" id=\"" + EscaparXML(id) + "\"/>";
      xml += "</batch>";
    }
    return b64(xml, false, true);
  }

  // Call with mu held. The same "get" has two meanings over a session's life: before the
  // certificate it fetches the envelope or manifest, afterwards it polls for the digests.
  std::pair<int, std::string> recuperar(const Peticion& p) {
    if (p.op != "get") return {400, "op debe ser get en el retriever"};
    auto it = recuperables.find(p.id);
    if (it == recuperables.end()) return {404, "no encontrado"};
    Recuperable& r = it->second;
    Sesion& s = sesiones.at(r.sessionid);
    if (!s.cert) return {200, s.tanda ? manifiesto(r, s) : sobre(r)};
    if (r.pendientes < 0) return {200, "PENDING"};
    // With pendientes at 2, two polls get PENDING and the third gets the digests. Polls made
    // before the certificate arrives don't use up the count.
    if (r.pendientes > 0) {
      --r.pendientes;
      return {200, "PENDING"};
    }
    return {200, listaDigests(r, s)};
  }

  // --- storage --------------------------------------------------------------
  std::pair<int, std::string> recibirFirmas(Sesion& s, const std::string& texto) {
    // Collects errors instead of stopping at the first, so one answer explains everything wrong
    // with a message. The result replaces that of an earlier "SIGS:" in the same session. Call
    // with mu held.
    Resultado_Firmas res;
    res.recibidas = true;
    auto falla = [&](std::string e) { res.errores.push_back(std::move(e)); };
    auto json = deb64(texto, true, false);
    if (!s.cert) {
      falla("no hay certificado para la sesión");
    } else if (!json) {
      falla("SIGS: no es base64 URL sin relleno");
    } else {
      // Saved before parsing, so JSONFirmas can show text that turned out not to be valid JSON.
      s.jsonFirmas = *json;
      // With exceptions turned off, a syntax error yields a discarded value, which is_array
      // reports as false; both cases share the message below.
      nlohmann::json lista = nlohmann::json::parse(*json, nullptr, false);
      if (!lista.is_array()) {
        falla("SIGS: no es una lista JSON");
      } else {
        std::set<std::string> vistos;
        for (const auto& item : lista) {
          if (!item.is_object() || !item.contains("id") || !item["id"].is_string() ||
              !item.contains("sig_b64") || !item["sig_b64"].is_string()) {
            falla("elemento sin id o sig_b64 de texto: " + item.dump());
            continue;
          }
          std::string id = item["id"];
          // Recorded before the checks, so ids also holds unknown and repeated documents, in the
          // order sent.
          res.ids.push_back(id);
          if (std::find(s.fileids.begin(), s.fileids.end(), id) == s.fileids.end()) {
            falla("documento " + id + ": no es de esta sesión");
            continue;
          }
          // The id is marked as seen before its signature is decoded or verified. A document with
          // a bad signature therefore gets that one error and isn't also reported as missing at
          // the end.
          if (!vistos.insert(id).second) {
            falla("documento " + id + ": firmado dos veces");
            continue;
          }
          auto firma = deb64(item["sig_b64"].get<std::string>(), false, true);
          if (!firma) {
            falla("documento " + id + ": sig_b64 no es base64 estándar con relleno");
            continue;
          }
          std::string e = verificarFirma(*s.cert, docs.at(id).digest, *firma);
          if (!e.empty()) {
            falla("documento " + id + ": " + e);
            continue;
          }
          ++res.verificadas;
        }
        for (const auto& f : s.fileids)
          if (!vistos.count(f)) falla("documento " + f + ": sin firma");
      }
    }
    // One error anywhere makes the whole message fail with 400, even if other signatures verified.
    // For example, two good signatures out of three leave verificadas at 2 and todasOk false.
    res.todasOk = res.errores.empty();
    std::string explicacion;
    for (const auto& e : res.errores) explicacion += e + "\n";
    s.firmas = std::move(res);
    cv.notify_all();
    if (!s.firmas.todasOk) return {400, explicacion};
    return {200, "OK"};
  }

  // Call with mu held, since s refers into the map. The start of dat selects the action:
  // certificate, signatures or a closing word.
  std::pair<int, std::string> guardar(const Peticion& p) {
    if (p.op != "put") return {400, "op debe ser put en el storage"};
    auto it = sesiones.find(p.id);
    if (it == sesiones.end()) return {404, "sesión desconocida"};
    Sesion& s = it->second;
    if (empiezaCon(p.dat, "CERT:")) {
      auto der = deb64(std::string_view(p.dat).substr(5), true, false);
      if (!der || der->empty()) return {400, "CERT: no es base64 URL sin relleno"};
      const unsigned char* q = reinterpret_cast<const unsigned char*>(der->data());
      // Parsed just to reject what isn't a certificate; the session keeps the bytes, and
      // verificarFirma parses them again for each signature.
      X509* x = d2i_X509(nullptr, &q, long(der->size()));
      if (!x) return {400, "CERT: no es un certificado DER"};
      X509_free(x);
      // A later "CERT:" replaces this one, and signatures that arrive afterwards are checked
      // against the new key.
      s.cert = *der;
      cv.notify_all();
      return {200, "OK"};
    }
    if (empiezaCon(p.dat, "SIGS:")) return recibirFirmas(s, p.dat.substr(5));
    // Words must match whole, unlike the two prefixes above; they are kept in order of arrival,
    // repeats included.
    if (p.dat == "CANCEL" || p.dat == "BATCH_CANCEL" || p.dat == "BATCH_FAILED") {
      s.palabras.push_back(p.dat);
      cv.notify_all();
      return {200, "OK"};
    }
    return {400, "mensaje desconocido"};
  }

  // --- faults ----------------------------------------------------------------
  std::optional<Falla> fallaPara(const Peticion& p) {
    // The first match in order of addition wins, so an earlier broad fault hides a later narrow
    // one. An empty filter matches anything, and the filters that are set must all agree. Call
    // with mu held.
    for (auto it = fallas.begin(); it != fallas.end(); ++it) {
      const Falla& f = it->f;
      if (!f.endpoint.empty() && f.endpoint != p.endpoint) continue;
      if (!f.op.empty() && f.op != p.op) continue;
      if (!f.id.empty() && f.id != p.id) continue;
      if (!f.prefijoDat.empty() && !empiezaCon(p.dat, f.prefijoDat)) continue;
      if (!f.ruta.empty() && f.ruta != p.ruta) continue;
      if (f.veces == 0) continue;
      // Copied before the count goes down, because erase would leave f dangling.
      Falla copia = f;
      // With veces at 2, the first match leaves 1 and the second removes the fault. A negative
      // count isn't lowered, so such a fault stays until it is removed by hand.
      if (it->f.veces > 0 && --it->f.veces == 0) fallas.erase(it);
      return copia;
    }
    return std::nullopt;
  }

  void esperar(int ms) {
    // Caps a delay at five minutes and turns a negative one into no wait.
    ms = std::clamp(ms, 0, 300000);
    std::unique_lock l(mu);
    // The wait releases mu, so other requests go on meanwhile. cv is also notified for journal
    // entries and stored data; the predicate makes the wait ignore those and end early just for
    // Detener.
    cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return deteniendo.load(); });
  }

  // --- journal ---------------------------------------------------------------
  void escribirArchivo(const Peticion& p, uint64_t seq) {
    if (o.archivoDiario.empty()) return;
    nlohmann::json j;
    j["n"] = seq;
    j["endpoint"] = p.endpoint;
    j["metodo"] = p.metodo;
    j["ruta"] = p.ruta;
    j["objetivo"] = p.objetivo;
    j["op"] = p.op;
    j["id"] = p.id;
    j["v"] = p.v;
    j["dat"] = p.dat;
    j["estado"] = p.estado;
    j["puerto_remoto"] = p.puertoRemoto;
    j["hora_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                       p.hora.time_since_epoch())
                       .count();
    nlohmann::json h = nlohmann::json::array();
    for (const auto& [k, v] : p.headers) h.push_back({k, v});
    j["headers"] = h;
    // Handlers run in several threads; the lock keeps each JSON line whole. Lines are appended as
    // requests finish, so "n" is what gives the order of arrival.
    std::lock_guard l(muArchivo);
    std::ofstream f(o.archivoDiario, std::ios::app);
    // Request data may not be valid UTF-8, for which dump would throw by default; replace writes a
    // substitute character instead.
    f << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  }

  // Runs one request: enter it in the journal, pick a fault, wait out its delay, process the
  // request unless the fault replaces it, build the answer and note its status. The lock is taken
  // in short stretches, so a delayed request doesn't block the others.
  void manejar(const httplib::Request& req, httplib::Response& res) {
    Peticion p;
    p.metodo = req.method;
    p.ruta = req.path;
    p.objetivo = req.target;
    p.cuerpo = req.body;
    for (const auto& [k, v] : req.headers) {
      // httplib adds the connection's addresses as headers of its own.
      if (k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "REMOTE_ADDR" || k == "REMOTE_PORT")
        continue;
      p.headers.emplace(k, v);
    }
    p.direccionRemota = req.remote_addr;
    p.puertoRemoto = req.remote_port;
    p.hora = std::chrono::system_clock::now();
    if (empiezaCon(req.path, "/rt"))
      p.endpoint = "rt";
    else if (empiezaCon(req.path, "/st"))
      p.endpoint = "st";
    auto campos = leerFormulario(req.body);
    // Missing fields come out as empty strings, which recuperar and guardar then refuse by their
    // own checks.
    p.op = campos["op"];
    p.id = campos["id"];
    p.dat = campos["dat"];
    p.v = campos["v"];

    uint64_t seq;
    std::optional<Falla> falla;
    // The two counters end at different moments: activos when this method is left, enCurso when
    // the logger reports the answer written. Detener waits for them in that order.
    ++enCurso;
    ++activos;
    // A destructor does the counting down so that it also happens when processing throws.
    struct Salida {
      Impl& m;
      ~Salida() {
        --m.activos;
        m.cv.notify_all();
      }
    } salida{*this};
    {
      std::lock_guard l(mu);
      // The entry goes in before any delay or processing, so EsperarPeticiones sees a request
      // while its answer is still held back. Its status is filled in at the end.
      seq = ++secuencia;
      diario.push_back(p);
      secuencias.push_back(seq);
      falla = fallaPara(p);
      cv.notify_all();
    }
    if (falla && falla->demoraMs > 0) esperar(falla->demoraMs);

    // A fault that just delays or adds headers isn't a replacement: the request is processed and
    // its real answer goes out.
    const bool reemplaza = falla && (falla->estado != 0 || falla->cuerpo || falla->tamano ||
                                     !falla->redirigirA.empty() || falla->truncar ||
                                     falla->chunkedCortado);
    int estado = 200;
    std::string cuerpo;
    // A replaced request normally leaves the session untouched. With procesar it takes effect and
    // the client still gets the faulty answer, as when a reply is lost after the server did the
    // work.
    if (!reemplaza || falla->procesar) {
      std::lock_guard l(mu);
      if (req.method != "POST") {
        estado = 405;
        cuerpo = "solo POST";
      } else if (p.endpoint == "rt") {
        std::tie(estado, cuerpo) = recuperar(p);
      } else if (p.endpoint == "st") {
        std::tie(estado, cuerpo) = guardar(p);
      } else {
        estado = 404;
        cuerpo = "ruta desconocida";
      }
    }
    if (reemplaza) {
      if (!falla->redirigirA.empty()) {
        // 307 is the default because it has the client repeat the POST with its body at the new
        // address.
        estado = falla->estado ? falla->estado : 307;
        res.set_header("Location", falla->redirigirA);
        cuerpo = falla->cuerpo.value_or("");
      } else {
        if (falla->estado) estado = falla->estado;
        if (falla->cuerpo) cuerpo = *falla->cuerpo;
      }
    }
    if (falla)
      for (const auto& [k, v] : falla->cabeceras) res.set_header(k, v);
    res.status = estado;
    if (reemplaza && falla->chunkedCortado) {
      // Sends four blocks of 16 KiB, 64 KiB in total, and then fails. The counter sits behind a
      // shared_ptr so that copies of the callback share one count.
      res.set_chunked_content_provider(
          "text/plain", [enviados = std::make_shared<size_t>(0)](size_t, httplib::DataSink& sink) {
            static const std::string bloque(16 * 1024, 'A');
            if (*enviados >= 4) return false;  // ends without the last chunk
            ++*enviados;
            return sink.write(bloque.data(), bloque.size());
          });
    } else if (reemplaza && falla->tamano && falla->goteoMs > 0) {
      const int goteo = falla->goteoMs;
      // Sends one byte per pause: 20 bytes with goteoMs at 100 take about two seconds. deteniendo
      // is checked before each byte so that a long drip doesn't outlast the stop.
      res.set_content_provider(
          *falla->tamano, "text/plain",
          [this, goteo](size_t, size_t, httplib::DataSink& sink) {
            if (deteniendo) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(goteo));
            return sink.write("A", 1);
          });
    } else if (reemplaza && (falla->tamano || falla->truncar)) {
      // The declared length is total, but truncar stops at half: without tamano the client is
      // promised 1000 bytes and gets 500 before the connection ends.
      const size_t total = falla->tamano.value_or(1000);
      const size_t enviar = falla->truncar ? total / 2 : total;
      res.set_content_provider(
          total, "text/plain",
          [enviar](size_t offset, size_t length, httplib::DataSink& sink) {
            if (offset >= enviar) return false;  // cuts the connection short
            static const std::string bloque(64 * 1024, 'A');
            // Limited by what the library asks for, by the block, and by the cut point, so that
            // not one byte beyond enviar goes out.
            size_t n = std::min({length, bloque.size(), enviar - offset});
            return sink.write(bloque.data(), n);
          });
    } else {
      res.set_content(cuerpo, "text/plain; charset=utf-8");
    }
    p.estado = estado;
    {
      std::lock_guard l(mu);
      // Searches from the end, where a recent request is likely to be. If LimpiarDiario ran
      // meanwhile, nothing matches and the journal stays as it is, but the file still gets its
      // line.
      for (size_t i = secuencias.size(); i-- > 0;)
        if (secuencias[i] == seq) {
          diario[i].estado = estado;
          break;
        }
    }
    escribirArchivo(p, seq);
  }

  // Ends the connections still open on our port, so that threads idle in
  // keep-alive do not hold up the stop.
  void cortarConexiones() const {
    // Walks this process's open descriptors through Linux's /proc. Connections are recognised by
    // their local port, so client sockets of a test in the same process, which have the server's
    // port on the remote side, are left alone.
    DIR* d = opendir("/proc/self/fd");
    if (!d) return;
    while (dirent* e = readdir(d)) {
      int fd = std::atoi(e->d_name);
      // Also skips "." and "..", which atoi turns into 0.
      if (fd <= 2 || fd == dirfd(d)) continue;
      sockaddr_storage local{};
      socklen_t n = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
      int acepta = 0;
      socklen_t na = sizeof acepta;
      // Leaves listening sockets alone; http->stop() deals with ours.
      if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &acepta, &na) == 0 && acepta) continue;
      int p = -1;
      bool mismaDireccion = true;
      if (local.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&local);
        p = ntohs(a->sin_port);
        in_addr nuestra{};
        if (inet_pton(AF_INET, o.host.c_str(), &nuestra) == 1 && nuestra.s_addr != INADDR_ANY)
          mismaDireccion = nuestra.s_addr == a->sin_addr.s_addr;
      } else if (local.ss_family == AF_INET6) {
        p = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
      }
      // Uses shutdown and not close, because the library still owns the descriptor. The blocked
      // read ends and its thread closes the socket itself.
      if (p == puerto && mismaDireccion) shutdown(fd, SHUT_RDWR);
    }
    closedir(d);
  }
};

// ---------------------------------------------------------------------------

Servidor::Servidor(Opciones o) : impl_(std::make_unique<Impl>(std::move(o))) {}

// The listening thread must be joined before impl_ goes: destroying a joinable std::thread ends
// the program, and the handlers hold references into Impl.
Servidor::~Servidor() { Detener(); }

// Returns true at once if already started. A failure leaves http empty and the reason in
// MotivoError, so the call can be repeated; after Detener the server can also be started again
// with its sessions and journal intact.
bool Servidor::Iniciar() {
  Impl& m = *impl_;
  if (m.http) return true;
  if (m.o.tls) {
    auto s = std::make_unique<httplib::SSLServer>(m.o.cert.c_str(), m.o.clave.c_str());
    if (!s->is_valid()) {
      m.motivo = "no se pudieron cargar el certificado y la clave TLS";
      return false;
    }
    m.http = std::move(s);
  } else {
    m.http = std::make_unique<httplib::Server>();
  }
  auto& h = *m.http;
  const size_t hilos = size_t(std::max(2, m.o.hilos));
  // The library takes ownership of the pool and deletes it when listening ends.
  h.new_task_queue = [hilos] { return new httplib::ThreadPool(hilos); };
  h.set_tcp_nodelay(true);
  // High enough that the number of requests doesn't end a connection, which would otherwise
  // disturb what Conexiones counts.
  h.set_keep_alive_max_count(1000000);
  h.set_keep_alive_timeout(std::max(1, m.o.keepAliveSegundos));
  h.set_read_timeout(30);
  h.set_write_timeout(30);
  auto manejador = [&m](const httplib::Request& req, httplib::Response& res) {
    m.manejar(req, res);
  };
  // POST bodies are read by hand: the library refuses url-encoded forms over
  // 8 KiB by itself, and a batch's "SIGS:" message is bigger than that.
  h.Post(".*", [&m](const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& leer) {
    // req is const, so the body is gathered in a copy that manejar can then read like any other
    // request.
    httplib::Request completa = req;
    leer([&completa](const char* datos, size_t n) {
      completa.body.append(datos, n);
      return true;
    });
    m.manejar(completa, res);
  });
  // Published pages answer a GET without entering the journal; anything else
  // goes the servlet's way.
  h.Get(".*", [&m](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> pagina;
    {
      std::lock_guard l(m.mu);
      if (auto it = m.paginas.find(req.path); it != m.paginas.end()) pagina = it->second;
    }
    if (pagina) {
      res.set_content(*pagina, "text/html; charset=utf-8");
      // manejar does this for the requests it takes; without it here, the logger would push the
      // count below zero and Detener could stop waiting too soon.
      ++m.enCurso;  // the logger counts every answer out
      return;
    }
    m.manejar(req, res);
  });
  h.Put(".*", manejador);
  h.Delete(".*", manejador);
  h.Patch(".*", manejador);
  h.Options(".*", manejador);
  // The logger runs once the answer has been written.
  h.set_logger([&m](const httplib::Request&, const httplib::Response&) {
    --m.enCurso;
    m.cv.notify_all();
  });
  // An exception leaves manejar before the status is noted, so such a request stays in the journal
  // without its 500 and adds no line to the file.
  h.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("excepción en el servidor de prueba", "text/plain; charset=utf-8");
  });
  if (m.o.puerto == 0) {
    m.puerto = h.bind_to_any_port(m.o.host);
    if (m.puerto <= 0) {
      m.motivo = "no se pudo abrir un puerto en " + m.o.host;
      // Without this the next Iniciar would take the failed server for a running one and return
      // true.
      m.http.reset();
      return false;
    }
  } else {
    if (!h.bind_to_port(m.o.host, m.o.puerto)) {
      m.motivo = "no se pudo abrir el puerto " + std::to_string(m.o.puerto) + " en " + m.o.host;
      m.http.reset();
      return false;
    }
    m.puerto = m.o.puerto;
  }
  // Reset before the thread starts, since a previous Detener left both flags set.
  m.terminado = false;
  m.deteniendo = false;
  m.enCurso = 0;
  m.activos = 0;
  m.hilo = std::thread([&m] {
    m.http->listen_after_bind();
    m.terminado = true;
  });
  // Waits up to 2.5 seconds (500 times 5 ms), and less if the listening thread ends first.
  for (int i = 0; i < 500 && !h.is_running() && !m.terminado; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!h.is_running()) {
    m.motivo = "el servidor no arrancó";
    Detener();
    return false;
  }
  return true;
}

// The order matters: wake delayed handlers, stop accepting, let running answers finish, then cut
// the connections that remain, and join. Does nothing if the server isn't running.
void Servidor::Detener() {
  Impl& m = *impl_;
  if (!m.http) return;
  {
    // Set under the lock so that a handler in esperar can't check the flag, miss the notification
    // and then sleep its full delay.
    std::lock_guard l(m.mu);
    m.deteniendo = true;
  }
  m.cv.notify_all();
  m.http->stop();
  // Requests under way get their answer (delays were cut short above)...
  {
    // An answer whose client has gone is never reported written: wait for
    // the handlers, then only briefly for the writing.
    std::unique_lock l(m.mu);
    m.cv.wait_for(l, std::chrono::seconds(2), [&] { return m.activos.load() <= 0; });
    m.cv.wait_for(l, std::chrono::milliseconds(300), [&] { return m.enCurso.load() <= 0; });
  }
  // ...and threads idle in keep-alive only notice the stop when their socket ends.
  for (int i = 0; i < 1000 && !m.terminado; ++i) {
    // Repeated every 10 ms, up to about 10 seconds, because a connection may still turn up or go
    // idle after an earlier pass.
    m.cortarConexiones();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (m.hilo.joinable()) m.hilo.join();
  // Marks the server as stopped for Iniciar. Documents, sessions and journal stay readable.
  m.http.reset();
}

std::string Servidor::MotivoError() const { return impl_->motivo; }
int Servidor::Puerto() const { return impl_->puerto; }

std::string Servidor::Base() const {
  std::string h = impl_->nombreHost();
  // An IPv6 address needs brackets in a URL to set its colons apart from the port: "::1" becomes
  // "[::1]".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return std::string(impl_->o.tls ? "https://" : "http://") + h + ":" +
         std::to_string(impl_->puerto);
}
// The path must match exactly; publishing again on the same path replaces the page.
void Servidor::PublicarPagina(const std::string& ruta, std::string html) {
  std::lock_guard l(impl_->mu);
  impl_->paginas[ruta] = std::move(html);
}

std::string Servidor::URLRetriever() const { return Base() + "/rt"; }
std::string Servidor::URLStorage() const { return Base() + "/st"; }

std::string Servidor::LinkFirma(const std::string& fileid, const std::string& id,
                                const std::string& rt, const std::string& st) {
  return "kyvfirma://sign?fileid=" + escapar(fileid) + "&id=" + escapar(id) +
         "&rtservlet=" + escapar(rt) + "&stservlet=" + escapar(st);
}
std::string Servidor::LinkTanda(const std::string& manifest, const std::string& id,
                                const std::string& rt, const std::string& st) {
  return "kyvfirma://batch?manifest=" + escapar(manifest) + "&id=" + escapar(id) +
         "&rtservlet=" + escapar(rt) + "&stservlet=" + escapar(st);
}

Servidor::Firma Servidor::CrearFirma(std::string contenido) {
  Firma f;
  {
    std::lock_guard l(impl_->mu);
    Impl& m = *impl_;
    f.fileid = m.nuevoId();
    m.docs[f.fileid];  // reserve
    f.sessionid = m.nuevoId();
    // Computed before the next line moves contenido away.
    std::string digest = sha256(contenido);
    m.docs[f.fileid] = {std::move(contenido), std::move(digest), f.sessionid};
    Impl::Sesion s;
    s.recuperable = f.fileid;
    s.fileids = {f.fileid};
    m.sesiones[f.sessionid] = std::move(s);
    m.recuperables[f.fileid] = {f.sessionid, m.o.pendientes, {}, {}, {}, {}};
  }
  // The link contains the port, which is known once Iniciar has succeeded, so start the server
  // first.
  f.link = LinkFirma(f.fileid, f.sessionid, URLRetriever(), URLStorage());
  return f;
}

// Creates one session for the whole batch plus a session and retriever entry per document, so that
// each can also be signed alone. Everything happens under one lock, so no request sees half a
// batch.
Servidor::Tanda Servidor::CrearTanda(std::vector<std::string> contenidos) {
  Tanda t;
  {
    std::lock_guard l(impl_->mu);
    Impl& m = *impl_;
    t.manifest = m.nuevoId();
    m.recuperables[t.manifest];  // reserve
    t.sessionid = m.nuevoId();
    Impl::Sesion lote;
    lote.tanda = true;
    lote.recuperable = t.manifest;
    m.sesiones[t.sessionid];  // reserve
    for (auto& c : contenidos) {
      Documento d;
      d.fileid = m.nuevoId();
      m.docs[d.fileid];
      d.sessionid = m.nuevoId();
      // The caller gets a copy; the original is moved into docs below, and the digest is taken
      // from this copy so that it doesn't read a moved string.
      d.contenido = c;
      m.docs[d.fileid] = {std::move(c), sha256(d.contenido), d.sessionid};
      Impl::Sesion s;
      s.recuperable = d.fileid;
      s.fileids = {d.fileid};
      m.sesiones[d.sessionid] = std::move(s);
      m.recuperables[d.fileid] = {d.sessionid, m.o.pendientes, {}, {}, {}, {}};
      lote.fileids.push_back(d.fileid);
      t.docs.push_back(std::move(d));
    }
    // Stored last, when lote has its full list of documents; the entry made earlier just kept the
    // id taken.
    m.sesiones[t.sessionid] = std::move(lote);
    m.recuperables[t.manifest] = {t.sessionid, m.o.pendientes, {}, {}, {}, {}};
  }
  t.link = LinkTanda(t.manifest, t.sessionid, URLRetriever(), URLStorage());
  return t;
}

// Raw digest bytes, or an empty string for an unknown id.
std::string Servidor::Digest(const std::string& fileid) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->docs.find(fileid);
  return it == impl_->docs.end() ? "" : it->second.digest;
}

// A copy, so the caller can go through it while requests keep arriving. Entries still being
// answered don't have their final status yet.
std::vector<Peticion> Servidor::Diario() const {
  std::lock_guard l(impl_->mu);
  return impl_->diario;
}

void Servidor::LimpiarDiario() {
  std::lock_guard l(impl_->mu);
  // secuencia isn't reset: a request still running keeps its old number, which then can't match an
  // entry added after the clearing.
  impl_->diario.clear();
  impl_->secuencias.clear();
}

// Counts distinct remote address and port pairs in the journal, so three requests over one
// keep-alive connection count as 1. Clearing the journal starts the count again, and published
// pages don't add to it.
int Servidor::Conexiones() const {
  std::lock_guard l(impl_->mu);
  std::set<std::pair<std::string, int>> vistas;
  for (const auto& p : impl_->diario) vistas.emplace(p.direccionRemota, p.puertoRemoto);
  return int(vistas.size());
}

// A connection used with two Host values counts under both, so the sum can exceed Conexiones.
std::map<std::string, int> Servidor::ConexionesPorHost() const {
  std::lock_guard l(impl_->mu);
  std::map<std::string, std::set<std::pair<std::string, int>>> vistas;
  for (const auto& p : impl_->diario)
    vistas[p.Header("Host")].emplace(p.direccionRemota, p.puertoRemoto);
  std::map<std::string, int> out;
  for (const auto& [host, conexiones] : vistas) out[host] = int(conexiones.size());
  return out;
}

// nullopt covers both an unknown session and one whose certificate hasn't arrived.
std::optional<std::string> Servidor::Certificado(const std::string& sessionid) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->sesiones.find(sessionid);
  if (it == impl_->sesiones.end()) return std::nullopt;
  return it->second.cert;
}

// An unknown session gives a default result; recibidas is what recibirFirmas sets once a "SIGS:"
// message has been handled, good or bad.
Resultado_Firmas Servidor::Firmas(const std::string& sessionid) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->sesiones.find(sessionid);
  if (it == impl_->sesiones.end()) return {};
  return it->second.firmas;
}

std::string Servidor::JSONFirmas(const std::string& sessionid) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->sesiones.find(sessionid);
  return it == impl_->sesiones.end() ? "" : it->second.jsonFirmas;
}

std::vector<std::string> Servidor::Palabras(const std::string& sessionid) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->sesiones.find(sessionid);
  if (it == impl_->sesiones.end()) return {};
  return it->second.palabras;
}

// Counts what the journal holds now, so n is relative to the last LimpiarDiario. Returns at once
// if there are enough already, and false when the time runs out.
bool Servidor::EsperarPeticiones(std::size_t n, std::chrono::milliseconds limite) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, limite, [&] { return impl_->diario.size() >= n; });
}

// There is no condition here: a change made before the call is missed, and a true return may come
// from an unrelated or spurious wake-up. Check the wanted state again after each call.
bool Servidor::EsperarCambio(std::chrono::milliseconds limite) const {
  std::unique_lock l(impl_->mu);
  return impl_->cv.wait_for(l, limite) == std::cv_status::no_timeout;
}

void Servidor::FijarSobre(const std::string& fileid, Sobre s) {
  std::lock_guard l(impl_->mu);
  // Applies from the next request on and leaves the entry's other settings alone.
  impl_->recuperables[fileid].sobre = std::move(s);
}

void Servidor::FijarManifiesto(const std::string& manifest, Manifiesto m) {
  std::lock_guard l(impl_->mu);
  impl_->recuperables[manifest].manifiesto = std::move(m);
}

void Servidor::FijarPendientes(const std::string& id, int n) {
  std::lock_guard l(impl_->mu);
  // Replaces the remaining count: 0 releases the digests at the next poll, and a negative number
  // holds them back until this is called again.
  impl_->recuperables[id].pendientes = n;
}

void Servidor::AlterarDigests(const std::string& id, Alteracion a) {
  std::lock_guard l(impl_->mu);
  impl_->recuperables[id].alteracion = a;
}

void Servidor::FijarRespuestaDigests(const std::string& id, std::string respuesta) {
  std::lock_guard l(impl_->mu);
  // Takes precedence over AlterarDigests. The text is sent as it is, so it must bring its own
  // "DIGESTS:" prefix if one is wanted.
  impl_->recuperables[id].respuestaDigests = std::move(respuesta);
}

int Servidor::AgregarFalla(Falla f) {
  std::lock_guard l(impl_->mu);
  // Handles go up and aren't reused, so removing a fault that has already run out can't hit a
  // newer one.
  int h = impl_->proximoHandle++;
  impl_->fallas.push_back({h, std::move(f)});
  return h;
}

void Servidor::QuitarFalla(int handle) {
  std::lock_guard l(impl_->mu);
  std::erase_if(impl_->fallas, [&](const auto& f) { return f.handle == handle; });
}

void Servidor::QuitarFallas() {
  std::lock_guard l(impl_->mu);
  impl_->fallas.clear();
}

// Sets no filter, so the next n requests of any kind that get past earlier faults use it up.
int Servidor::FallarSiguientes(int n, int estado, std::string cuerpo) {
  Falla f;
  f.veces = n;
  f.estado = estado;
  f.cuerpo = std::move(cuerpo);
  return AgregarFalla(std::move(f));
}

int Servidor::FallarPut(const std::string& prefijoDat, int estado, std::string cuerpo,
                        const std::string& id) {
  Falla f;
  f.endpoint = "st";
  f.op = "put";
  f.prefijoDat = prefijoDat;
  f.id = id;
  f.estado = estado;
  f.cuerpo = std::move(cuerpo);
  return AgregarFalla(std::move(f));
}

int Servidor::RechazarPalabra(const std::string& id, const std::string& palabra) {
  // The word is compared as a prefix from the start of dat, so refusing "CANCEL" doesn't affect
  // "BATCH_CANCEL".
  return FallarPut(palabra, 500, "NO", id);
}

// Sets nothing but the delay, so the request is still processed and gets its normal answer
// afterwards.
int Servidor::Demorar(const std::string& endpoint, int ms, const std::string& id) {
  Falla f;
  f.endpoint = endpoint;
  f.id = id;
  f.demoraMs = ms;
  return AgregarFalla(std::move(f));
}

int Servidor::RespuestaGrande(const std::string& id, std::size_t bytes) {
  Falla f;
  f.endpoint = "rt";
  f.op = "get";
  f.id = id;
  f.estado = 200;
  // The body is filler of this length, produced block by block while sending, so even a huge size
  // isn't held in memory.
  f.tamano = bytes;
  return AgregarFalla(std::move(f));
}

int Servidor::Redirigir(const std::string& endpoint, const std::string& url, int estado,
                        int veces) {
  Falla f;
  f.endpoint = endpoint;
  // The endpoint is recognised by prefix, so "/rt/otro" also counts as "rt". Asking for the exact
  // path lets a redirect lead to such a path on this same server without being redirected again.
  f.ruta = "/" + endpoint;
  f.redirigirA = url;
  f.estado = estado;
  f.veces = veces;
  return AgregarFalla(std::move(f));
}

// Works character by character, so the "&" of an entity just written isn't escaped again.
// Apostrophes pass unchanged, which means attribute values must stand in double quotes, as in
// sobre and manifiesto.
std::string EscaparXML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace sellomar::prueba
