// piso: the least a correct agent has to do for one sign link, and nothing
// more. It is the yardstick the benchmark puts the real program against.
//
//   piso --modulo DRIVER.so [--pin PIN] [--ca CA.pem] LINK
//
// Without --pin it asks "PIN del token: " on the terminal, with echo off, as
// the program's terminal stand-in does, so that both pay the same round trip.
// Same libraries, linked the same way as the program (libcurl, OpenSSL, fmt,
// expat, nlohmann/json; the PKCS#11 driver through dlopen). It loads the
// driver, opens a session on the first token, logs in, reads the certificate
// once, and talks to the two endpoints over one reused connection:
//   batch: get manifest, put CERT:, get DIGESTS:, sign n digests, put SIGS:
//   sign:  get envelope, put CERT:, get DIGESTS:, sign the digest, put SIGS:
// Each digest gets C_SignInit and C_Sign with CKM_RSA_PKCS over the SHA-256
// DigestInfo. No host list, no log file, no dialog, no retries, no waiting:
// the server must have the digests ready at the first get after the
// certificate. Exit status 0 when every exchange was acknowledged.
#include <curl/curl.h>
#include <dlfcn.h>
#include <expat.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kVersion[] = "1.8.0";

[[noreturn]] void morir(const std::string& motivo) {
  std::fputs(fmt::format("piso: {}\n", motivo).c_str(), stderr);
  std::exit(1);
}

// ---------------------------------------------------------------- base64

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string codificar(std::string_view in, bool url) {
  const char* t = url ? kURL : kStd;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return uint32_t(uint8_t(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (in.size() - i == 1) {
    const uint32_t v = b(i) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63]};
    if (!url) out += "==";
  } else if (in.size() - i == 2) {
    const uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63]};
    if (!url) out += '=';
  }
  return out;
}

// Either alphabet, padding optional.
std::string decodificar(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '=')
      break;
    else
      morir("base64 inválido en la respuesta");
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string_view recortar(std::string_view s) {
  while (!s.empty() && std::isspace(uint8_t(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(uint8_t(s.back())))
    s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------- the link

std::string desescapar(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

struct Link {
  bool tanda = false;
  std::string recuperable;  // file id or manifest id
  std::string sesion, rt, st;
};

Link leerLink(std::string_view link) {
  Link l;
  const size_t q = link.find('?');
  if (q == std::string_view::npos) morir("link sin parámetros");
  l.tanda = link.substr(0, q).ends_with("batch");
  std::string_view resto = link.substr(q + 1);
  while (!resto.empty()) {
    const size_t amp = resto.find('&');
    const std::string_view par = resto.substr(0, amp);
    const size_t eq = par.find('=');
    const std::string_view clave = par.substr(0, eq);
    const std::string valor = eq == std::string_view::npos ? "" : desescapar(par.substr(eq + 1));
    if (clave == "fileid" || clave == "manifest")
      l.recuperable = valor;
    else if (clave == "id")
      l.sesion = valor;
    else if (clave == "rtservlet")
      l.rt = valor;
    else if (clave == "stservlet")
      l.st = valor;
    resto = amp == std::string_view::npos ? std::string_view() : resto.substr(amp + 1);
  }
  if (l.recuperable.empty() || l.sesion.empty() || l.rt.empty() || l.st.empty())
    morir("al link le falta un parámetro");
  return l;
}

// ---------------------------------------------------------------- HTTP

// One easy handle, set once, reused for every exchange (one connection).
struct Http {
  CURL* h = nullptr;
  curl_slist* headers = nullptr;
  std::string cuerpo;

  static size_t alLeer(char* d, size_t, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, n);
    return n;
  }

  explicit Http(const std::string& ca) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    h = curl_easy_init();
    headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
    headers = curl_slist_append(headers, fmt::format("X-Sellomar-Version: {}", kVersion).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_USERAGENT, fmt::format("Sellomar/{}", kVersion).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30'000L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10'000L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, alLeer);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &cuerpo);
  }
  ~Http() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    curl_global_cleanup();
  }

  static void escapar(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : s) {
      const auto b = uint8_t(c);
      if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += c;
      } else {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    }
  }

  // POST dat (when present), id, op, v; the answer's body, trimmed.
  std::string_view enviar(const std::string& url, const char* op, const std::string& id,
                          std::string_view dat = {}) {
    std::string form;
    form.reserve(dat.size() + id.size() + 40);
    if (!dat.empty()) {
      form += "dat=";
      escapar(form, dat);
      form += '&';
    }
    form += "id=";
    escapar(form, id);
    form += "&op=";
    form += op;
    form += "&v=1_0";
    cuerpo.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(form.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) morir(fmt::format("{} {}: {}", op, id, curl_easy_strerror(rc)));
    long estado = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &estado);
    if (estado != 200) morir(fmt::format("{} {}: status={}", op, id, estado));
    return recortar(cuerpo);
  }

  void put(const std::string& url, const std::string& id, std::string_view dat) {
    if (enviar(url, "put", id, dat) != "OK") morir(fmt::format("put {}: {}", id, cuerpo));
  }
};

// Counts the documents of a manifest (<batch><d .../>...</batch>), or checks
// that an envelope (<op>) says mode=digest.
struct LectorXML {
  int documentos = 0;
  bool modoDigest = false;
  static void inicio(void* u, const XML_Char* nombre, const XML_Char** atts) {
    auto* l = static_cast<LectorXML*>(u);
    if (std::strcmp(nombre, "d") == 0) ++l->documentos;
    if (std::strcmp(nombre, "e") == 0) {
      std::string_view k, v;
      for (int i = 0; atts[i] && atts[i + 1]; i += 2) {
        if (std::strcmp(atts[i], "k") == 0) k = atts[i + 1];
        if (std::strcmp(atts[i], "v") == 0) v = atts[i + 1];
      }
      if (k == "mode" && v == "digest") l->modoDigest = true;
    }
  }
  void leer(const std::string& xml) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, this);
    XML_SetStartElementHandler(p, inicio);
    if (XML_Parse(p, xml.data(), int(xml.size()), XML_TRUE) != XML_STATUS_OK)
      morir("XML ilegible del retriever");
    XML_ParserFree(p);
  }
};

// One line from the controlling terminal, echo off.
std::string pinDelTerminal() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) morir("sin --pin y sin terminal");
  termios original{};
  tcgetattr(fd, &original);
  termios sinEco = original;
  sinEco.c_lflag &= ~tcflag_t(ECHO);
  tcsetattr(fd, TCSANOW, &sinEco);
  constexpr std::string_view kPregunta = "PIN del token: ";
  (void)!write(fd, kPregunta.data(), kPregunta.size());
  std::string pin;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n')
    pin += c;
  tcsetattr(fd, TCSANOW, &original);
  (void)!write(fd, "\n", 1);
  close(fd);
  return pin;
}

// ---------------------------------------------------------------- PKCS#11

struct Token {
  void* lib = nullptr;
  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE s = 0;
  std::string certDER;
  CK_OBJECT_HANDLE clave = 0;

  static void exigir(CK_RV rv, const char* que) {
    if (rv != CKR_OK) morir(fmt::format("{}: 0x{:X}", que, rv));
  }

  explicit Token(const char* modulo) {
    lib = dlopen(modulo, RTLD_LAZY | RTLD_LOCAL);
    if (!lib) morir(fmt::format("no se pudo cargar {}", modulo));
    auto obtener = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    if (!obtener) morir("el driver no exporta C_GetFunctionList");
    exigir(obtener(&f), "C_GetFunctionList");
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    exigir(f->C_Initialize(&args), "C_Initialize");
    CK_SLOT_ID slots[16];
    CK_ULONG n = 16;
    exigir(f->C_GetSlotList(CK_TRUE, slots, &n), "C_GetSlotList");
    if (n == 0) morir("no hay tokens");
    CK_TOKEN_INFO info{};  // the PIN prompt names the token
    exigir(f->C_GetTokenInfo(slots[0], &info), "C_GetTokenInfo");
    exigir(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
           "C_OpenSession");
  }

  CK_OBJECT_HANDLE primero(CK_ATTRIBUTE* plantilla, CK_ULONG n) {
    exigir(f->C_FindObjectsInit(s, plantilla, n), "C_FindObjectsInit");
    CK_OBJECT_HANDLE o = 0;
    CK_ULONG hallados = 0;
    exigir(f->C_FindObjects(s, &o, 1, &hallados), "C_FindObjects");
    f->C_FindObjectsFinal(s);
    if (hallados == 0) morir("objeto no encontrado en el token");
    return o;
  }

  // The certificate (parsed once, as the PIN dialog needs its holder and
  // expiry) and the private key with the same CKA_ID.
  void login(const std::string& pin) {
    std::string copia = pin;
    exigir(f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(copia.data()), copia.size()),
           "C_Login");
    CK_OBJECT_CLASS clase = CKO_CERTIFICATE;
    CK_ATTRIBUTE buscarCert[] = {{CKA_CLASS, &clase, sizeof clase}};
    const CK_OBJECT_HANDLE cert = primero(buscarCert, 1);
    unsigned char id[64];
    CK_ATTRIBUTE atributos[] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, id, sizeof id}};
    exigir(f->C_GetAttributeValue(s, cert, atributos, 2), "C_GetAttributeValue");
    certDER.resize(atributos[0].ulValueLen);
    atributos[0].pValue = certDER.data();
    exigir(f->C_GetAttributeValue(s, cert, atributos, 2), "C_GetAttributeValue");
    const auto* p = reinterpret_cast<const unsigned char*>(certDER.data());
    X509* x = d2i_X509(nullptr, &p, long(certDER.size()));
    if (!x) morir("certificado ilegible");
    if (X509_cmp_time(X509_get0_notAfter(x), nullptr) < 0)
      std::fputs("piso: certificado vencido\n", stderr);
    X509_free(x);
    clase = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE buscarClave[] = {{CKA_CLASS, &clase, sizeof clase},
                                  {CKA_ID, id, atributos[1].ulValueLen}};
    clave = primero(buscarClave, 2);
  }

  std::string firmar(std::string_view digest) {
    static constexpr uint8_t kPrefijo[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                             0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                             0x01, 0x05, 0x00, 0x04, 0x20};
    uint8_t datos[51];
    std::memcpy(datos, kPrefijo, 19);
    std::memcpy(datos + 19, digest.data(), 32);
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    exigir(f->C_SignInit(s, &m, clave), "C_SignInit");
    std::string firma(1024, '\0');
    CK_ULONG largo = firma.size();
    exigir(f->C_Sign(s, datos, sizeof datos, reinterpret_cast<CK_BYTE*>(firma.data()), &largo),
           "C_Sign");
    firma.resize(largo);
    return firma;
  }

  ~Token() {
    f->C_Logout(s);
    f->C_CloseSession(s);
    f->C_Finalize(nullptr);
    dlclose(lib);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string modulo, pin, ca, link;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--modulo" && i + 1 < argc)
      modulo = argv[++i];
    else if (a == "--pin" && i + 1 < argc)
      pin = argv[++i];
    else if (a == "--ca" && i + 1 < argc)
      ca = argv[++i];
    else if (a.starts_with("kyvfirma://"))
      link = a;
    else
      morir("uso: piso --modulo DRIVER.so [--pin PIN] [--ca CA.pem] LINK");
  }
  if (modulo.empty() || link.empty())
    morir("uso: piso --modulo DRIVER.so [--pin PIN] [--ca CA.pem] LINK");
  const Link l = leerLink(link);
  Http http(ca);

  // A batch reads its manifest before touching the token; one document
  // checks its envelope after login. Either way the XML is read once.
  LectorXML xml;
  if (l.tanda) {
    xml.leer(decodificar(http.enviar(l.rt, "get", l.recuperable)));
    if (xml.documentos < 1 || xml.documentos > 50)
      morir("manifiesto sin documentos o con más de 50");
  }
  Token token(modulo.c_str());
  token.login(pin.empty() ? pinDelTerminal() : pin);
  if (!l.tanda) {
    xml.leer(decodificar(http.enviar(l.rt, "get", l.recuperable)));
    if (!xml.modoDigest) morir("el envelope no declara mode=digest");
  }

  http.put(l.st, l.sesion, "CERT:" + codificar(token.certDER, true));

  const std::string_view respuesta = http.enviar(l.rt, "get", l.recuperable);
  if (!respuesta.starts_with("DIGESTS:")) morir("los digests no estaban listos");
  const auto lista = nlohmann::json::parse(decodificar(respuesta.substr(8)));
  if (!lista.is_array() || lista.empty() || lista.size() > 50) morir("lista de digests inválida");
  if (l.tanda && int(lista.size()) != xml.documentos) morir("faltan digests");

  nlohmann::json firmas = nlohmann::json::array();
  for (const auto& item : lista) {
    const std::string digest = decodificar(item.at("digest_b64").get<std::string>());
    if (digest.size() != 32) morir("digest que no es SHA-256");
    firmas.push_back({{"id", item.at("id")}, {"sig_b64", codificar(token.firmar(digest), false)}});
  }
  http.put(l.st, l.sesion, "SIGS:" + codificar(firmas.dump(), true));
  return 0;
}
