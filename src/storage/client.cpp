// The servlet client: one process-wide HTTP client over libcurl, the get and
// put exchanges, and reading the envelope and the manifest.
#include "storage/client.h"

#include <curl/curl.h>
#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "comun/base64.h"
#include "comun/config.h"
#include "comun/constantes.h"
#include "comun/formato.h"
#include "comun/utf8.h"

namespace sellomar::storage {

// Returned by both ValidarV2 methods, so a caller can recognise this case by the sentinel and not
// by its text.
const Error ErrServidorNoSoporta = Error::Centinela(
    "el servidor no soporta esta versión del firmador (Sellomar 1.8.0): todavía manda el "
    "documento completo. Contactá a soporte para que actualicen el sistema");

namespace {

// Measured on what alLeer receives, which libcurl has already decompressed, so a small gzip answer
// cannot grow past it in memory.
constexpr std::size_t kMaxRespuesta = 50u * 1024u * 1024u;  // 52,428,800 bytes
constexpr int kMaxRedirecciones = 10;
constexpr long kLimiteHandshakeMs = 10'000;

// ---------------------------------------------------------------- the client

// The one HTTP client of the process. Its easy handle keeps the pool of open
// connections and the TLS sessions between exchanges; exchanges take turns on it.
struct Cliente {
  std::mutex ajustes;  // guards the three settings below
  std::string ca;      // empty: the system trust store
  std::chrono::milliseconds limite{30'000};
  // While no rule is set, redireccionPermitida refuses every redirect.
  std::function<bool(const std::string&)> reglaRedireccion;

  std::mutex uso;  // one transfer at a time on the handle
  CURL* easy = nullptr;
};

Cliente& cliente() {
  // Created once and kept for the whole process (never destroyed, so that no
  // exit handler can run after the TLS library was torn down).
  static Cliente* c = [] {
    // Has to run before any other libcurl call. The initializer of a local static runs once even
    // when several threads arrive together, so neither this nor the handle is set up twice.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* nuevo = new Cliente;
    nuevo->easy = curl_easy_init();
    nuevo->ca = config::CAdePrueba();
    return nuevo;
  }();
  return *c;
}

// Other 3xx statuses, such as 300 and 304, are handled as ordinary answers.
bool esRedireccion(long estado) {
  return estado == 301 || estado == 302 || estado == 303 || estado == 307 || estado == 308;
}

bool mismoNombre(std::string_view a, std::string_view b) {
  // The casts matter: std::tolower is undefined for a negative char, which a byte above 0x7F can
  // be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void fijarHeader(std::vector<std::pair<std::string, std::string>>& headers,
                 std::string_view nombre, std::string_view valor) {
  // Existing values go first, so the name is sent exactly once even if the caller had set it in
  // another letter case.
  std::erase_if(headers, [&](const auto& h) { return mismoNombre(h.first, nombre); });
  headers.emplace_back(std::string(nombre), std::string(valor));
}

struct Lectura {
  // Borrowed, like the handle: the request must outlive the transfer.
  const PeticionHTTP* peticion;
  CURL* easy;
  RespuestaHTTP respuesta;
  bool cortado404 = false;
};

// libcurl's write callback. Returning anything but n makes curl_easy_perform fail with a write
// error, so each deliberate stop also sets a flag, by which transporteCurl tells it from a real
// failure. The unnamed size argument is 1 by libcurl's contract.
size_t alLeer(char* datos, size_t, size_t n, void* usuario) {
  auto* l = static_cast<Lectura*>(usuario);
  long estado = 0;
  curl_easy_getinfo(l->easy, CURLINFO_RESPONSE_CODE, &estado);
  if (estado == 404 && l->peticion->cortarEn404) {
    l->cortado404 = true;
    return 0;  // ends the transfer: the body is not wanted
  }
  if (esRedireccion(estado)) {
    // The body of a redirect that will be followed is dropped; a redirect
    // status without a target is an answer like any other.
    char* destino = nullptr;
    if (curl_easy_getinfo(l->easy, CURLINFO_REDIRECT_URL, &destino) == CURLE_OK &&
        destino != nullptr && *destino != '\0') {
      // Claims the bytes as consumed without storing them, so the transfer ends normally and the
      // connection can be used again.
      return n;
    }
  }
  std::string& cuerpo = l->respuesta.cuerpo;
  // The stored body never exceeds maxCuerpo, so the subtraction cannot wrap, whereas adding n to
  // the size might. With a limit of 100 and 90 bytes held, 10 more fit exactly; 20 more keep 10
  // and set excedido.
  if (n > l->peticion->maxCuerpo - cuerpo.size()) {
    cuerpo.append(datos, l->peticion->maxCuerpo - cuerpo.size());
    l->respuesta.excedido = true;
    return 0;  // ends the transfer: memory stays bounded whatever is sent
  }
  cuerpo.append(datos, n);
  return n;
}

// detalle is the request's error buffer. It stays empty when libcurl has nothing to add, and then
// the generic text stands alone.
Error errorDeCurl(CURLcode rc, const char* detalle) {
  std::string m = curl_easy_strerror(rc);
  if (detalle != nullptr && *detalle != '\0') {
    std::string d = detalle;
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    m += ": " + d;
  }
  return Error(std::move(m));
}

struct ListaHeaders {
  curl_slist* lista = nullptr;
  ~ListaHeaders() { curl_slist_free_all(lista); }
  bool Agregar(const std::string& linea) {
    // On failure curl_slist_append returns null and leaves the old list intact. Assigning the
    // result straight to lista would lose the list and leak it.
    curl_slist* nueva = curl_slist_append(lista, linea.c_str());
    if (nueva == nullptr) return false;
    lista = nueva;
    return true;
  }
};

// The platform's transport: one request, one answer, no redirect followed.
Resultado<RespuestaHTTP> transporteCurl(const PeticionHTTP& p) {
  Cliente& c = cliente();
  std::string ca;
  {
    std::lock_guard l(c.ajustes);
    // Copied so that ajustes is not held during the transfer: changing a setting never waits for
    // the network.
    ca = c.ca;
  }
  // Rounded up because 0 means "no timeout" to libcurl: 0.4 ms left becomes 1 ms and not an
  // unlimited transfer.
  const auto resta = std::chrono::ceil<std::chrono::milliseconds>(
      p.fin - std::chrono::steady_clock::now());
  if (resta.count() <= 0) return Fallo("se acabó el tiempo del intercambio");

  std::lock_guard uso(c.uso);
  CURL* h = c.easy;
  if (h == nullptr) return Fallo("no se pudo crear el cliente HTTP");
  // Clears the options of the previous request but keeps its connections and TLS sessions. Every
  // option therefore has to be set again below.
  curl_easy_reset(h);

  char detalle[CURL_ERROR_SIZE] = {0};
  // libcurl keeps pointers to this object and to detalle, both on the stack, which is why they are
  // detached from the handle before returning.
  Lectura lectura{&p, h, {}, false};
  ListaHeaders headers;
  for (const auto& [nombre, valor] : p.headers) {
    if (!headers.Agregar(nombre + ": " + valor)) return Fallo("sin memoria para los headers");
  }
  // No "Expect: 100-continue" handshake before the form.
  if (!headers.Agregar("Expect:")) return Fallo("sin memoria para los headers");

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detalle);
  curl_easy_setopt(h, CURLOPT_URL, p.url.c_str());
  // The endpoint's path goes out as written: no dot segments resolved.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Keeps libcurl's other protocols, such as file, out of reach of any URL that arrives here,
  // redirect targets included.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this libcurl may use signals for timeouts while resolving names, which does not work
  // in a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Redirects return to intercambiar, which checks each target before anything is sent to it.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(resta.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   std::min(kLimiteHandshakeMs, static_cast<long>(resta.count())));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    // With a CA file given, the default certificate directory must not add further trusted
    // issuers.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (p.metodo == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size lets the body contain NUL bytes, and CURLOPT_POSTFIELDS does not copy:
    // p.cuerpo has to stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.cuerpo.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, p.cuerpo.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.lista);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, alLeer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &lectura);

  const CURLcode rc = curl_easy_perform(h);

  RespuestaHTTP& r = lectura.respuesta;
  // Read even after a failure: a status other than 0 means that the server had begun to answer.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.estado);
  if (esRedireccion(r.estado)) {
    char* destino = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &destino) == CURLE_OK && destino != nullptr) {
      // libcurl gives the target as an absolute URL, even for a relative Location. The string
      // belongs to the handle, so it is copied here.
      r.ubicacion = destino;
    }
  }
  // Nothing of the request may outlive it on the shared handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);

  // The stops made by alLeer also arrive as errors; their flags keep them from being reported as
  // network failures.
  if (rc != CURLE_OK && !lectura.cortado404 && !r.excedido) {
    Error e = errorDeCurl(rc, detalle);
    // Without a status there is no answer to return. With one, the partial answer goes back
    // together with errorLectura, and the caller decides: Put looks at the body, Get refuses it.
    if (r.estado == 0) return Fallo(std::move(e));
    r.errorLectura = std::move(e);
  }
  return std::move(r);
}

// ------------------------------------------------------------ URL pieces

struct PartesURL {
  std::string esquema;
  std::string host;
};

// Splits the URL with libcurl's own parser, so the redirect checks read it as the transfer will.
// Returns nothing when it does not parse; with these flags a URL without a scheme does not.
std::optional<PartesURL> partesDe(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<PartesURL> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* esquema = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &esquema, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = PartesURL{esquema, host};
    }
    // Runs also when only one of the parts was obtained: curl_free accepts null.
    curl_free(esquema);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

// Decides whether a redirect may be followed. The target must be http or https, must not drop from
// https to http, and must then be accepted by the caller's rule; passing the first two is not
// enough.
Resultado<> redireccionPermitida(const std::string& desde, const std::string& hacia) {
  const auto origen = partesDe(desde);
  const auto destino = partesDe(hacia);
  if (!destino || (destino->esquema != "https" && destino->esquema != "http")) {
    return Fallo(fmt::format("redirección rechazada a {}: no es una dirección http o https",
                             Citar(hacia)));
  }
  // An origin that cannot be parsed is treated like https, the stricter case. From http both
  // schemes get past this point.
  if ((!origen || origen->esquema != "http") && destino->esquema == "http") {
    return Fallo("redirección de https a http rechazada");
  }
  std::function<bool(const std::string&)> regla;
  {
    Cliente& c = cliente();
    std::lock_guard l(c.ajustes);
    // The rule is copied and called after the lock is released. A rule that called one of the
    // setting functions would otherwise block on a mutex its own thread holds.
    regla = c.reglaRedireccion;
  }
  if (!regla || !regla(hacia)) {
    return Fallo(fmt::format("redirección rechazada a {}: el servidor no está autorizado",
                             Citar(hacia)));
  }
  return {};
}

// One exchange: the request and the redirects that it is allowed to follow,
// all within the client's time limit.
Resultado<RespuestaHTTP> intercambiar(PeticionHTTP p) {
  std::chrono::milliseconds limite;
  {
    Cliente& c = cliente();
    std::lock_guard l(c.ajustes);
    limite = c.limite;
  }
  // Set once, before the loop, so redirects do not renew it: with a limit of 30 s and a first
  // request that took 12 s, the next has 18 s left.
  p.fin = std::chrono::steady_clock::now() + limite;
  const agregaLaVersion transporte{};
  for (int seguidas = 0;; ++seguidas) {
    auto r = transporte.RoundTrip(p);
    if (!r || !esRedireccion(r->estado) || r->ubicacion.empty()) return r;
    // seguidas counts the redirects already followed: ten are followed, so at most eleven requests
    // go out, and an eleventh redirect is an error.
    if (seguidas >= kMaxRedirecciones) {
      return Fallo(fmt::format("demasiadas redirecciones (más de {})", kMaxRedirecciones));
    }
    if (auto ok = redireccionPermitida(p.url, r->ubicacion); !ok) return Fallo(ok.error());
    // 301, 302 and 303 turn a POST into a GET without body; 307 and 308 send
    // the same request again.
    if (r->estado == 303 || ((r->estado == 301 || r->estado == 302) && p.metodo == "POST")) {
      if (p.metodo != "GET") {
        p.metodo = "GET";
        // The form goes with the body, op and id included: from here on the server sees only what
        // the new URL carries.
        p.cuerpo.clear();
        std::erase_if(p.headers, [](const auto& h) { return mismoNombre(h.first, "Content-Type"); });
      }
    }
    p.url = r->ubicacion;
  }
}

// Sets the body limit that alLeer relies on. Stopping at a 404 is left to the caller, and only Get
// asks for it.
PeticionHTTP formulario(const std::string& url,
                        std::vector<std::pair<std::string, std::string>> campos) {
  PeticionHTTP p;
  p.metodo = "POST";
  p.url = url;
  p.cuerpo = codificarFormulario(std::move(campos));
  p.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  p.maxCuerpo = kMaxRespuesta;
  return p;
}

}  // namespace

// -------------------------------------------------------------- transport

Resultado<RespuestaHTTP> agregaLaVersion::RoundTrip(PeticionHTTP peticion) const {
  // Works on its own copy of the request, so the caller's headers stay as they were and each
  // redirect sets these two again without repeating them.
  fijarHeader(peticion.headers, "X-Sellomar-Version", kVersion);
  fijarHeader(peticion.headers, "User-Agent", fmt::format("{}/{}", kProducto, kVersion));
  // A base, when set, replaces the network transport but still receives the request with both
  // headers in place.
  if (base) return base(peticion);
  return transporteCurl(peticion);
}

void FijarReglaDeRedireccion(std::function<bool(const std::string& url)> permitida) {
  Cliente& c = cliente();
  std::lock_guard l(c.ajustes);
  // Consulted at each redirect, so a change also reaches an exchange already under way if it is
  // redirected later.
  c.reglaRedireccion = std::move(permitida);
}

void ConfiarSoloEnCA(const std::string& archivoCA) {
  Cliente& c = cliente();
  std::lock_guard l(c.ajustes);
  c.ca = archivoCA;
}

void FijarLimiteDeTiempo(std::chrono::milliseconds limite) {
  Cliente& c = cliente();
  std::lock_guard l(c.ajustes);
  // Read when an exchange starts; one already running keeps the deadline it computed.
  c.limite = limite;
}

std::string codificarFormulario(std::vector<std::pair<std::string, std::string>> campos) {
  // Fields go out sorted by name, and the stable sort keeps repeated names in the order given. A
  // get for id AB becomes id=AB&op=get&v=1_0.
  std::stable_sort(campos.begin(), campos.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto escapar = [](std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : s) {
      // As a signed char a byte above 0x7F would be negative, and the shift below would index
      // outside kHex.
      const auto b = static_cast<unsigned char>(ch);
      if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
          b == '-' || b == '_' || b == '.' || b == '~') {
        out += ch;
      } else if (b == ' ') {
        out += '+';
      } else {
        // Bytes are escaped one by one: "ñ" in UTF-8 gives %C3%B1. A plus sign, common in base64,
        // becomes %2B; left as it is, the receiver would read it as a space.
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
      }
    }
  };
  std::string out;
  for (const auto& [nombre, valor] : campos) {
    if (!out.empty()) out += '&';
    escapar(out, nombre);
    out += '=';
    escapar(out, valor);
  }
  return out;
}

// ------------------------------------------------------------- put and get

Resultado<> Put(const std::string& url, const std::string& id, const std::string& dat) {
  // Success is stated in the body: a 200 with any text other than OK, blanks aside, is a failure
  // and is quoted in the error.
  auto r = intercambiar(formulario(url, {{"op", "put"}, {"v", "1_0"}, {"id", id}, {"dat", dat}}));
  if (!r) return Fallo(Error::Wrap("PUT " + id, r.error()));
  // A body that could not be read whole is judged by what arrived.
  if (r->estado == 200 && utf8::RecortarBlancos(r->cuerpo) == "OK") return {};
  return Fallo(fmt::format("PUT {}: status={} body={}", id, r->estado, Citar(r->cuerpo)));
}

Resultado<std::string> Get(const std::string& url, const std::string& id) {
  PeticionHTTP p = formulario(url, {{"op", "get"}, {"v", "1_0"}, {"id", id}});
  // The error for a 404 has a fixed text, so its body need not be downloaded.
  p.cortarEn404 = true;
  auto r = intercambiar(std::move(p));
  if (!r) return Fallo(Error::Wrap("GET " + id, r.error()));
  if (r->estado == 404) {
    return Fallo(fmt::format("GET {}: no encontrado (sesión expiró o id inválido)", id));
  }
  // Unlike Put, a body cut short is refused here: a truncated piece of base64 could still decode
  // and pass for the whole content.
  if (r->errorLectura) return Fallo(Error::Wrap("GET " + id, *r->errorLectura));
  if (r->excedido) {
    return Fallo(fmt::format("GET {}: el servidor mandó más de {} MB — descarte por las dudas", id,
                             kMaxRespuesta / (1024 * 1024)));
  }
  return std::string(utf8::RecortarBlancos(r->cuerpo));
}

// ------------------------------------------------------ envelope and manifest

std::optional<std::string> desescaparValor(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must exist: "%4" at the end has i + 2 equal to the size and is refused, while
      // "%41" passes and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int a = hex(s[i + 1]);
      const int b = hex(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first entry with the key wins. The flag tells a missing key from an empty value, and a value
// with a broken escape is returned as it came and not reported.
std::pair<std::string, bool> Envelope::Get(std::string_view clave) const {
  for (const auto& e : Entries) {
    if (e.K == clave) {
      auto v = desescaparValor(e.V);
      return {v ? std::move(*v) : e.V, true};
    }
  }
  return {"", false};
}

Resultado<> Envelope::ValidarV2() const {
  // The mere presence of dat decides, whatever it holds, and it is checked first: an envelope with
  // both dat and mode=digest is refused.
  if (Get("dat").second) return Fallo(ErrServidorNoSoporta);
  auto [modo, hay] = Get("mode");
  if (hay && modo == "digest") return {};
  return Fallo(fmt::format("el envelope no declara mode=digest (v={}, mode={}): no se puede firmar",
                           Citar(Version), Citar(modo)));
}

Resultado<> Manifest::ValidarV2() const {
  // A manifest that declares no version is accepted as if it said 1_2.
  if (Version.empty() || Version == "1_2") return {};
  return Fallo(ErrServidorNoSoporta);
}

namespace {

// The local part of an XML name: what follows "prefix:".
std::string_view nombreLocal(std::string_view nombre) {
  const auto dos = nombre.find(':');
  // Only a single colon with text on both sides marks a prefix: "x:op" gives "op", while ":op",
  // "op:" and "a:b:op" are returned whole and so match no expected name.
  if (dos == std::string_view::npos || dos == 0 || dos + 1 == nombre.size()) return nombre;
  if (nombre.find(':', dos + 1) != std::string_view::npos) return nombre;
  return nombre.substr(dos + 1);
}

using Atributos = std::vector<std::pair<std::string, std::string>>;

// Attributes by local name; when two share a local name the later one counts.
Atributos atributosDe(const XML_Char** atts) {
  Atributos out;
  // expat passes names and values alternately, ended by a null. The strings last only for the
  // callback, so they are copied.
  for (int i = 0; atts[i] != nullptr && atts[i + 1] != nullptr; i += 2) {
    const std::string local(nombreLocal(atts[i]));
    std::erase_if(out, [&](const auto& a) { return a.first == local; });
    out.emplace_back(local, atts[i + 1]);
  }
  return out;
}

// A missing attribute reads as an empty string, the same as one written empty; the version and
// count checks build on that.
std::string atributo(const Atributos& a, std::string_view nombre) {
  for (const auto& [n, v] : a) {
    if (n == nombre) return v;
  }
  return "";
}

// Reads the root element and its direct children of one name; stops at the
// end of the root. No DTD, no entities beyond the predefined ones, UTF-8 only.
struct LectorXML {
  LectorXML(std::string_view r, std::string_view h) : raiz(r), hijo(h) {}
  std::string_view raiz;
  std::string_view hijo;
  XML_Parser parser = nullptr;
  // How many elements are open. Inicio reads it before raising it, so 0 means the root and 1 a
  // direct child; anything deeper is counted but not kept.
  int profundidad = 0;
  bool terminado = false;
  std::optional<Error> error;
  std::string nombreRaiz;
  Atributos atributosRaiz;
  std::vector<Atributos> hijos;

  void Abortar(std::string motivo) {
    // The first reason is kept, since expat may still deliver a callback or two after being
    // stopped.
    if (!error) error = Error(std::move(motivo));
    XML_StopParser(parser, XML_FALSE);
  }

  static void Inicio(void* u, const XML_Char* nombre, const XML_Char** atts) {
    auto* l = static_cast<LectorXML*>(u);
    if (l->profundidad == 0) {
      const std::string_view local = nombreLocal(nombre);
      if (local != l->raiz) {
        l->Abortar(fmt::format("se esperaba el elemento <{}> y vino <{}>", l->raiz, nombre));
        // Returns without raising the depth. If expat still reports the end of an empty element
        // such as <x/>, Fin takes the depth to -1 and not 0, so the document is not marked as
        // finished.
        return;
      }
      l->nombreRaiz = local;
      l->atributosRaiz = atributosDe(atts);
    } else if (l->profundidad == 1 && nombreLocal(nombre) == l->hijo) {
      l->hijos.push_back(atributosDe(atts));
    }
    ++l->profundidad;
  }

  static void Fin(void* u, const XML_Char*) {
    auto* l = static_cast<LectorXML*>(u);
    if (--l->profundidad == 0) {
      l->terminado = true;
      XML_StopParser(l->parser, XML_FALSE);  // what follows the root is not read
    }
  }

  static void Declaracion(void* u, const XML_Char*, const XML_Char* codificacion, int) {
    auto* l = static_cast<LectorXML*>(u);
    // The encoding is null when the declaration names none, which is accepted; letter case does
    // not matter.
    if (codificacion != nullptr && !mismoNombre(codificacion, "utf-8")) {
      l->Abortar(fmt::format("el documento declara la codificación {} y sólo se acepta UTF-8",
                             Citar(codificacion)));
    }
  }

  static void Doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // Stopping where the declaration begins means that no entity defined inside it is ever read or
    // expanded.
    static_cast<LectorXML*>(u)->Abortar("el documento trae una declaración DOCTYPE y no se acepta");
  }

  // Good for one document per object: the depth, the children and the error are not reset between
  // calls.
  Resultado<> Leer(std::string_view xml) {
    // XML_Parse takes the length as an int, so a larger size would be altered by the cast below.
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) return Fallo("documento demasiado grande");
    // The document's bytes are taken as UTF-8 whatever it declares; the
    // declaration handler refuses any other declared encoding.
    parser = XML_ParserCreate("UTF-8");
    if (parser == nullptr) return Fallo("no se pudo crear el lector de XML");
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> guarda(
        parser, &XML_ParserFree);
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &LectorXML::Inicio, &LectorXML::Fin);
    XML_SetXmlDeclHandler(parser, &LectorXML::Declaracion);
    XML_SetStartDoctypeDeclHandler(parser, &LectorXML::Doctype);
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const auto estado = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE);
    // Stopping at the end of the root makes XML_Parse report an error too, so terminado has to be
    // looked at before estado.
    if (terminado && !error) return {};
    if (error) return Fallo(*error);
    if (estado == XML_STATUS_OK) return Fallo("el documento terminó antes del elemento raíz");
    // expat counts columns from 0, hence the 1 added.
    return Fallo(fmt::format("{} (línea {}, columna {})", XML_ErrorString(XML_GetErrorCode(parser)),
                             XML_GetCurrentLineNumber(parser),
                             XML_GetCurrentColumnNumber(parser) + 1));
  }
};

// A decimal integer with an optional sign and white space around it.
Resultado<long long> leerEntero(const std::string& texto) {
  // A missing n counts as 0, which FetchManifest takes as "not declared". Text made only of blanks
  // is an error instead.
  if (texto.empty()) return 0LL;
  std::string_view s = utf8::RecortarBlancos(texto);
  // std::from_chars accepts a minus but no plus, so the plus is removed by hand: "+5" gives 5, and
  // "+-5" is refused.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s = {};  // one sign only
  }
  long long v = 0;
  const auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Comparing fin with the end refuses trailing text such as "5x"; a number too large for long
  // long is refused through ec.
  if (s.empty() || ec != std::errc() || fin != s.data() + s.size()) {
    return Fallo(fmt::format("el atributo n no es un número entero: {}", Citar(texto)));
  }
  return v;
}

}  // namespace

Resultado<Envelope> leerEnvelope(std::string_view xml) {
  LectorXML l("op", "e");
  if (auto r = l.Leer(xml); !r) return Fallo(r.error());
  Envelope e;
  e.XMLName = l.nombreRaiz;
  e.Version = atributo(l.atributosRaiz, "v");
  // Values are stored still escaped, as they came in the XML; Envelope::Get decodes them when
  // asked.
  for (const auto& a : l.hijos) e.Entries.push_back({atributo(a, "k"), atributo(a, "v")});
  return e;
}

Resultado<Manifest> leerManifest(std::string_view xml) {
  LectorXML l("batch", "d");
  if (auto r = l.Leer(xml); !r) return Fallo(r.error());
  Manifest m;
  m.XMLName = l.nombreRaiz;
  m.Version = atributo(l.atributosRaiz, "v");
  auto n = leerEntero(atributo(l.atributosRaiz, "n"));
  if (!n) return Fallo(n.error());
  // The declared count is only stored here; FetchManifest compares it with the items found.
  m.Count = *n;
  for (const auto& a : l.hijos) m.Items.push_back({atributo(a, "fileid"), atributo(a, "id")});
  return m;
}

// Downloads the entry, decodes its base64 and reads the XML, each failure with its own message.
// The version and mode are not checked here: that is ValidarV2's part.
Resultado<Envelope> FetchEnvelope(const std::string& url, const std::string& fileid) {
  auto r = Get(url, fileid);
  if (!r) return Fallo(r.error());
  auto xml = base64::Decodificar(*r, base64::Alfabeto::Estandar, true);
  if (!xml) return Fallo(Error::Wrap("el retriever no devolvió base64 válido", xml.error()));
  auto e = leerEnvelope(TextoDe(*xml));
  if (!e) return Fallo(Error::Wrap("XML malformado en el envelope", e.error()));
  return e;
}

Resultado<Manifest> FetchManifest(const std::string& url, const std::string& manifestId) {
  auto r = Get(url, manifestId);
  if (!r) return Fallo(r.error());
  auto xml = base64::Decodificar(*r, base64::Alfabeto::Estandar, true);
  if (!xml) return Fallo(Error::Wrap("el retriever no devolvió base64 válido", xml.error()));
  auto m = leerManifest(TextoDe(*xml));
  if (!m) return Fallo(Error::Wrap("XML malformado en el manifiesto", m.error()));
  // Made signed to compare with Count, which comes from the document and may be negative; a
  // negative count ends in the mismatch error at the bottom.
  const auto items = static_cast<long long>(m->Items.size());
  const auto maximo = static_cast<long long>(kMaxDocumentosTanda);
  if (items == 0) return Fallo("el manifiesto no trae ningún documento");
  // Both numbers are tested, and the message names the larger one, so a count that understates the
  // list does not hide its real length.
  if (m->Count > maximo || items > maximo) {
    return Fallo(fmt::format("el manifiesto pide firmar {} documentos y el máximo es {}",
                             std::max(m->Count, items), maximo));
  }
  // With three items, a count of 0 or 3 is accepted and a count of 4 is refused.
  if (m->Count == 0 || m->Count == items) return m;
  return Fallo(fmt::format("el manifiesto dice {} documentos pero trae {}", m->Count, items));
}

Resultado<Bytes> decodificarB64Tolerante(std::string_view texto) {
  texto = utf8::RecortarBlancos(texto);
  if (texto.empty()) return Fallo("vacío");
  using base64::Alfabeto;
  // Tried in this order until one decodes. The alphabets differ only in their last two symbols, +
  // and / against - and _, so text without these decodes to the same bytes in either.
  static constexpr std::pair<Alfabeto, bool> kVariantes[] = {
      {Alfabeto::Estandar, true}, {Alfabeto::Estandar, false},
      {Alfabeto::URL, true},      {Alfabeto::URL, false}};
  Resultado<Bytes> r = Fallo("vacío");
  for (const auto& [alfabeto, relleno] : kVariantes) {
    r = base64::Decodificar(texto, alfabeto, relleno);
    if (r) return r;
  }
  // When all four fail, the error is that of the last variant, the URL alphabet without padding.
  return r;
}

}  // namespace sellomar::storage
