// tarjeta_piv: a PIV smart card for the tests, in the virtual reader of
// vsmartcard's vpcd (which pcscd loads as a reader driver).
//
//   tarjeta_piv [--host 127.0.0.1] [--puerto 35963]
//               [--clave-9a PEM --cert-9a PEM|DER] [--clave-9c PEM --cert-9c PEM|DER]
//               [--pin PIN | --pin-archivo F] [--puk PUK | --puk-archivo F]
//               [--intentos N] [--intentos-puk N] [--bloqueo-63c0] [--guid HEX32]
//               [--log ARCHIVO] [--control ARCHIVO] [--fuera]
//               [--sacar-en CLASE:N[:despues]] [--volver-tras MS]
//
// The card is in the reader while its TCP connection to vpcd is open: SIGUSR1
// pulls it out (closes the connection), SIGUSR2 puts it back (connects
// again); so does writing "fuera" or "dentro" to the --control file. With
// --fuera it starts out of the reader. --sacar-en pulls it out at the Nth
// command of a class (select, getdata, getresponse, consulta = VERIFY without
// a PIN, verify = VERIFY with a PIN, ga = any GENERAL AUTHENTICATE piece,
// firma = the last piece of a GENERAL AUTHENTICATE): without ":despues" the
// command gets no answer (a card pulled out mid-command), with it the card
// answers the command in full (its GET RESPONSEs included) and then leaves.
// --volver-tras puts it back that many ms after such a pull.
//
// vpcd's protocol: each message is a 2-byte big-endian length and that many
// bytes. One byte is a control (0 power off, 1 power on, 2 reset, 4 the ATR
// is asked); more is a command APDU, answered with the response APDU.
//
// What the card holds (NIST SP 800-73-4): the PIV application, its discovery
// object, a CHUID with a GUID, a key history object, and the certificates and
// RSA-2048 keys of slots 9A (PIV authentication: the PIN verified once per
// card session) and 9C (digital signature: the PIN verified right before each
// signature). GENERAL AUTHENTICATE does the raw RSA operation on the block it
// gets (already padded by the host). The PIN blocks after --intentos wrong
// ones; a blocked card answers 6983, or with --bloqueo-63c0 like cards that
// only ever say "wrong PIN" (63C0), even to the right one.
//
// Every command APDU is logged as one line: milliseconds since start, class,
// header, the object or key, data and answer lengths, status word. PINs are
// never logged. Lines beginning with '#' are reader events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kAIDPIV = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};
const Bytes kATR = {0x3B, 0x80, 0x80, 0x01, 0x01};

constexpr uint16_t kOK = 0x9000;
constexpr uint16_t kNoEncontrado = 0x6A82;
constexpr uint16_t kSinSeguridad = 0x6982;
constexpr uint16_t kBloqueado = 0x6983;
constexpr uint16_t kDatosMal = 0x6A80;
constexpr uint16_t kReferenciaMal = 0x6A88;
constexpr uint16_t kLargoMal = 0x6700;
constexpr uint16_t kP1P2Mal = 0x6A86;
constexpr uint16_t kINSDesconocida = 0x6D00;
constexpr uint16_t kCLADesconocida = 0x6E00;

[[noreturn]] void morir(const std::string& motivo) {
  std::fprintf(stderr, "tarjeta_piv: %s\n", motivo.c_str());
  std::exit(2);
}

std::string leerArchivo(const std::string& ruta) {
  std::ifstream f(ruta, std::ios::binary);
  if (!f) morir("no se puede leer " + ruta);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

std::string primeraLinea(const std::string& s) {
  const auto fin = s.find_first_of("\r\n");
  return fin == std::string::npos ? s : s.substr(0, fin);
}

// ---------------------------------------------------------------- BER-TLV

void agregarLargo(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF)});
  }
}

Bytes tlv(const Bytes& tag, const Bytes& valor) {
  Bytes out = tag;
  agregarLargo(out, valor.size());
  out.insert(out.end(), valor.begin(), valor.end());
  return out;
}

Bytes unir(std::initializer_list<Bytes> partes) {
  Bytes out;
  for (const auto& p : partes) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The one-byte-tag TLVs of `d`; nullopt when malformed.
std::optional<std::map<uint8_t, Bytes>> leerTLVs(const Bytes& d) {
  std::map<uint8_t, Bytes> out;
  size_t i = 0;
  while (i < d.size()) {
    const uint8_t tag = d[i++];
    if (i >= d.size()) return std::nullopt;
    size_t n = d[i++];
    if (n == 0x81 || n == 0x82) {
      const size_t k = n - 0x80;
      if (i + k > d.size()) return std::nullopt;
      n = 0;
      for (size_t j = 0; j < k; ++j) n = n << 8 | d[i++];
    } else if (n > 0x80) {
      return std::nullopt;
    }
    if (i + n > d.size()) return std::nullopt;
    out[tag] = Bytes(d.begin() + static_cast<long>(i), d.begin() + static_cast<long>(i + n));
    i += n;
  }
  return out;
}

std::string hex(const Bytes& b, size_t desde = 0, size_t n = SIZE_MAX) {
  std::string s;
  char x[3];
  for (size_t i = desde; i < b.size() && i - desde < n; ++i) {
    std::snprintf(x, sizeof x, "%02X", b[i]);
    s += x;
  }
  return s;
}

Bytes deHex(const std::string& s) {
  Bytes out;
  if (s.size() % 2 != 0) morir("hexadecimal de largo impar: " + s);
  for (size_t i = 0; i < s.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// ---------------------------------------------------------------- keys

struct Ranura {
  EVP_PKEY* clave = nullptr;
  Bytes certificado;  // DER
};

EVP_PKEY* leerClave(const std::string& ruta) {
  FILE* f = std::fopen(ruta.c_str(), "rb");
  if (f == nullptr) morir("no se puede leer " + ruta);
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (k == nullptr) morir("clave ilegible (PEM): " + ruta);
  if (EVP_PKEY_get_bits(k) != 2048 || EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
    morir("la clave no es RSA-2048: " + ruta);
  }
  return k;
}

Bytes leerCertificado(const std::string& ruta) {
  const std::string datos = leerArchivo(ruta);
  X509* x = nullptr;
  if (datos.find("-----BEGIN") != std::string::npos) {
    BIO* bio = BIO_new_mem_buf(datos.data(), static_cast<int>(datos.size()));
    x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(datos.data());
    x = d2i_X509(nullptr, &p, static_cast<long>(datos.size()));
  }
  if (x == nullptr) morir("certificado ilegible: " + ruta);
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// The private key operation on a block the host already padded.
std::optional<Bytes> rsaCrudo(EVP_PKEY* clave, const Bytes& bloque) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(clave, nullptr);
  std::optional<Bytes> out;
  size_t n = 0;
  if (ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
      EVP_PKEY_sign(ctx, nullptr, &n, bloque.data(), bloque.size()) == 1) {
    Bytes firma(n);
    if (EVP_PKEY_sign(ctx, firma.data(), &n, bloque.data(), bloque.size()) == 1) {
      firma.resize(n);
      out = std::move(firma);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// ---------------------------------------------------------------- the card

enum class Clase { Select, GetData, GetResponse, Consulta, Verify, GA, Otra };

const char* nombreDeClase(Clase c) {
  switch (c) {
    case Clase::Select: return "SELECT";
    case Clase::GetData: return "GET-DATA";
    case Clase::GetResponse: return "GET-RESPONSE";
    case Clase::Consulta: return "VERIFY-CONSULTA";
    case Clase::Verify: return "VERIFY";
    case Clase::GA: return "GENERAL-AUTHENTICATE";
    case Clase::Otra: return "OTRO";
  }
  return "?";
}

struct Sacar {
  std::string clase;  // select, getdata, getresponse, consulta, verify, ga, firma
  int n = 0;
  bool despues = false;
  int vistos = 0;
};

struct Config {
  std::string host = "127.0.0.1";
  int puerto = 35963;
  Ranura r9a, r9c;
  std::string pin = "123456", puk = "12345678";
  int intentos = 3, intentosPUK = 3;
  bool bloqueo63C0 = false;
  Bytes guid = deHex("5345004C4C4F4D4152000000000000A1");
  std::string log, control;
  bool fuera = false;
  std::optional<Sacar> sacar;
  int volverTrasMs = -1;
};

struct APDU {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes datos;
  size_t ne = 0;  // bytes the host accepts in the answer (0: none)
  bool bien = true;
};

APDU parsear(const Bytes& m) {
  APDU a;
  a.cla = m[0];
  a.ins = m[1];
  a.p1 = m[2];
  a.p2 = m[3];
  const size_t n = m.size();
  if (n == 4) return a;
  if (n == 5) {
    a.ne = m[4] == 0 ? 256 : m[4];
    return a;
  }
  if (m[4] != 0) {
    const size_t lc = m[4];
    if (n == 5 + lc || n == 6 + lc) {
      a.datos.assign(m.begin() + 5, m.begin() + 5 + static_cast<long>(lc));
      if (n == 6 + lc) a.ne = m[5 + lc] == 0 ? 256 : m[5 + lc];
      return a;
    }
    a.bien = false;
    return a;
  }
  // Extended lengths.
  if (n == 7) {
    const size_t le = size_t(m[5]) << 8 | m[6];
    a.ne = le == 0 ? 65536 : le;
    return a;
  }
  const size_t lc = size_t(m[5]) << 8 | m[6];
  if (n == 7 + lc || n == 9 + lc) {
    a.datos.assign(m.begin() + 7, m.begin() + 7 + static_cast<long>(lc));
    if (n == 9 + lc) {
      const size_t le = size_t(m[7 + lc]) << 8 | m[8 + lc];
      a.ne = le == 0 ? 65536 : le;
    }
    return a;
  }
  a.bien = false;
  return a;
}

class Tarjeta {
 public:
  explicit Tarjeta(Config c) : c_(std::move(c)), intentos_(c_.intentos), intentosPUK_(c_.intentosPUK) {
    if (!c_.log.empty()) {
      log_ = std::fopen(c_.log.c_str(), "a");
      if (log_ == nullptr) morir("no se puede escribir " + c_.log);
      setvbuf(log_, nullptr, _IOLBF, 0);
    }
  }

  void Evento(const std::string& que) {
    if (log_ != nullptr) std::fprintf(log_, "# %.3f %s\n", ms(), que.c_str());
  }

  // Power off, power on, reset: the security state is lost.
  void Reiniciar() {
    verificado_ = false;
    pinParaFirmar_ = false;
    pendiente_.clear();
    cadena_.clear();
    cadenaActiva_ = false;
  }

  // The answer to a command; nullopt when the card leaves without answering.
  // `sacarAhora` is set when the card leaves right after this answer (or
  // after the GET RESPONSEs that finish it).
  std::optional<Bytes> Responder(const Bytes& mensaje, bool& sacarAhora) {
    const double t0 = ms();
    APDU a = parsear(mensaje);
    const Clase clase = clasificar(a);
    if (debeSacar(clase, a)) {
      if (!c_.sacar->despues) {
        registrar(t0, a, clase, "", 0, 0, " (sacada sin responder)");
        return std::nullopt;
      }
      sacarTrasRespuesta_ = true;
    }
    detalle_.clear();
    Bytes datos;
    const uint16_t sw = ejecutar(a, clase, datos);
    Bytes respuesta;
    uint16_t swFinal = sw;
    if (sw == kOK || (sw >> 8) == 0x61) {
      // Long answers go out in pieces the host fetches with GET RESPONSE.
      Bytes todo = clase == Clase::GetResponse ? std::move(pendiente_) : std::move(datos);
      pendiente_.clear();
      const size_t n = std::min(a.ne, todo.size());
      respuesta.assign(todo.begin(), todo.begin() + static_cast<long>(n));
      pendiente_.assign(todo.begin() + static_cast<long>(n), todo.end());
      swFinal = pendiente_.empty() ? kOK : static_cast<uint16_t>(0x6100 | (pendiente_.size() > 255 ? 0 : pendiente_.size()));
    } else if (clase != Clase::GetResponse) {
      pendiente_.clear();
    }
    respuesta.push_back(static_cast<uint8_t>(swFinal >> 8));
    respuesta.push_back(static_cast<uint8_t>(swFinal & 0xFF));
    registrar(t0, a, clase, detalle_, a.datos.size(), respuesta.size() - 2, "", swFinal);
    if (sacarTrasRespuesta_ && pendiente_.empty()) {
      sacarTrasRespuesta_ = false;
      sacarAhora = true;
    }
    return respuesta;
  }

 private:
  double ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inicio_).count();
  }

  void registrar(double t0, const APDU& a, Clase clase, const std::string& detalle, size_t lc,
                 size_t datosResp, const char* nota, uint16_t sw = 0) {
    if (log_ == nullptr) return;
    if (sw != 0) {
      std::fprintf(log_, "%.3f %s %02X%02X%02X%02X%s%s lc=%zu le=%zu resp=%zu sw=%04X %.3fms%s\n", t0,
                   nombreDeClase(clase), a.cla, a.ins, a.p1, a.p2, detalle.empty() ? "" : " ",
                   detalle.c_str(), lc, a.ne, datosResp, sw, ms() - t0, nota);
    } else {
      std::fprintf(log_, "%.3f %s %02X%02X%02X%02X lc=%zu le=%zu sw=----%s\n", t0, nombreDeClase(clase),
                   a.cla, a.ins, a.p1, a.p2, lc, a.ne, nota);
    }
  }

  Clase clasificar(const APDU& a) const {
    if (!a.bien) return Clase::Otra;
    switch (a.ins) {
      case 0xA4: return Clase::Select;
      case 0xCB: return Clase::GetData;
      case 0xC0: return Clase::GetResponse;
      case 0x20: return a.datos.empty() ? Clase::Consulta : Clase::Verify;
      case 0x87: return Clase::GA;
      default: return Clase::Otra;
    }
  }

  bool debeSacar(Clase clase, const APDU& a) {
    if (!c_.sacar) return false;
    auto& s = *c_.sacar;
    bool cuenta = false;
    if (s.clase == "select") cuenta = clase == Clase::Select;
    if (s.clase == "getdata") cuenta = clase == Clase::GetData;
    if (s.clase == "getresponse") cuenta = clase == Clase::GetResponse;
    if (s.clase == "consulta") cuenta = clase == Clase::Consulta;
    if (s.clase == "verify") cuenta = clase == Clase::Verify;
    if (s.clase == "ga") cuenta = clase == Clase::GA;
    if (s.clase == "firma") cuenta = clase == Clase::GA && (a.cla & 0x10) == 0;
    if (!cuenta) return false;
    return ++s.vistos == s.n;
  }

  uint16_t ejecutar(const APDU& a, Clase clase, Bytes& out) {
    if (!a.bien) return kLargoMal;
    if ((a.cla & ~0x10) != 0x00) return kCLADesconocida;
    // Command chaining: only GENERAL AUTHENTICATE takes it.
    if (a.ins != 0x87) cadenaActiva_ = false;
    if ((a.cla & 0x10) != 0 && a.ins != 0x87) return 0x6884;
    switch (clase) {
      case Clase::Select: return select(a, out);
      case Clase::GetData: return getData(a, out);
      case Clase::GetResponse:
        if (pendiente_.empty()) return 0x6985;
        return kOK;
      case Clase::Consulta:
      case Clase::Verify: return verify(a);
      case Clase::GA: return generalAuthenticate(a, out);
      case Clase::Otra: break;
    }
    if (a.ins == 0x2C) return resetearContador(a);
    if (a.ins == 0x24) return cambiarPIN(a);
    return kINSDesconocida;
  }

  uint16_t select(const APDU& a, Bytes& out) {
    if (a.p1 != 0x04) return kNoEncontrado;
    const bool piv = a.datos.size() >= 9 && a.datos.size() <= kAIDPIV.size() &&
                     std::equal(a.datos.begin(), a.datos.end(), kAIDPIV.begin());
    detalle_ = hex(a.datos);
    if (!piv) return kNoEncontrado;
    // The application property template: the application identifier and the
    // coexistent tag allocation authority.
    out = tlv({0x61}, unir({tlv({0x4F}, {0x00, 0x00, 0x10, 0x00, 0x01, 0x00}),
                            tlv({0x79}, tlv({0x4F}, {0xA0, 0x00, 0x00, 0x03, 0x08}))}));
    return kOK;
  }

  uint16_t getData(const APDU& a, Bytes& out) {
    if (a.p1 != 0x3F || a.p2 != 0xFF) return kP1P2Mal;
    auto tlvs = leerTLVs(a.datos);
    if (!tlvs || !tlvs->count(0x5C)) return kDatosMal;
    const Bytes& tag = (*tlvs)[0x5C];
    detalle_ = hex(tag);
    const auto contenedor = [](const Bytes& valor) {
      return tlv({0x53}, unir({valor, {0xFE, 0x00}}));
    };
    const auto certificado = [&](const Ranura& r) {
      return contenedor(unir({tlv({0x70}, r.certificado), {0x71, 0x01, 0x00}}));
    };
    if (tag == Bytes{0x7E}) {
      // Discovery object: the PIV AID and the PIN usage policy (PIV PIN only).
      out = tlv({0x7E}, unir({tlv({0x4F}, kAIDPIV), tlv({0x5F, 0x2F}, {0x40, 0x00})}));
      return kOK;
    }
    if (tag == Bytes{0x5F, 0xC1, 0x02}) {
      // CHUID: FASC-N, GUID, expiry date, an empty issuer signature.
      Bytes fascn(25, 0x00);
      fascn[0] = 0xD4;
      fascn[1] = 0xE7;
      fascn[2] = 0x39;
      fascn[3] = 0xDA;
      fascn[4] = 0x73;
      out = contenedor(unir({tlv({0x30}, fascn), tlv({0x34}, c_.guid),
                             tlv({0x35}, {'2', '0', '9', '9', '1', '2', '3', '1'}), tlv({0x3E}, {})}));
      return kOK;
    }
    if (tag == Bytes{0x5F, 0xC1, 0x0C}) {
      // Key history: no retired keys.
      out = contenedor(unir({tlv({0xC1}, {0x00}), tlv({0xC2}, {0x00})}));
      return kOK;
    }
    if (tag == Bytes{0x5F, 0xC1, 0x05} && !c_.r9a.certificado.empty()) {
      out = certificado(c_.r9a);
      return kOK;
    }
    if (tag == Bytes{0x5F, 0xC1, 0x0A} && !c_.r9c.certificado.empty()) {
      out = certificado(c_.r9c);
      return kOK;
    }
    return kNoEncontrado;
  }

  static Bytes rellenar(const std::string& pin) {
    Bytes b(pin.begin(), pin.end());
    b.resize(8, 0xFF);
    return b;
  }

  uint16_t quedan(int n) const { return static_cast<uint16_t>(0x63C0 | (n & 0x0F)); }
  uint16_t bloqueado() const { return c_.bloqueo63C0 ? 0x63C0 : kBloqueado; }

  uint16_t verify(const APDU& a) {
    if (a.p1 == 0xFF && a.datos.empty()) {
      verificado_ = false;
      pinParaFirmar_ = false;
      return kOK;
    }
    if (a.p1 != 0x00) return kP1P2Mal;
    if (a.p2 != 0x80) return kReferenciaMal;
    if (a.datos.empty()) {
      if (intentos_ == 0) return bloqueado();
      return verificado_ ? kOK : quedan(intentos_);
    }
    if (a.datos.size() != 8) return kDatosMal;
    if (intentos_ == 0) return bloqueado();
    if (a.datos == rellenar(c_.pin)) {
      intentos_ = c_.intentos;
      verificado_ = true;
      pinParaFirmar_ = true;
      return kOK;
    }
    verificado_ = false;
    pinParaFirmar_ = false;
    --intentos_;
    return quedan(intentos_);
  }

  // RESET RETRY COUNTER: the PUK and a new PIN.
  uint16_t resetearContador(const APDU& a) {
    if (a.p2 != 0x80) return kReferenciaMal;
    if (a.datos.size() != 16) return kDatosMal;
    if (intentosPUK_ == 0) return kBloqueado;
    if (!std::equal(a.datos.begin(), a.datos.begin() + 8, rellenar(c_.puk).begin())) {
      --intentosPUK_;
      return quedan(intentosPUK_);
    }
    intentosPUK_ = c_.intentosPUK;
    c_.pin.assign(a.datos.begin() + 8, a.datos.end());
    c_.pin.erase(c_.pin.find_last_not_of('\xFF') + 1);
    intentos_ = c_.intentos;
    return kOK;
  }

  // CHANGE REFERENCE DATA of the PIN: the old PIN and the new one.
  uint16_t cambiarPIN(const APDU& a) {
    if (a.p2 != 0x80) return kReferenciaMal;
    if (a.datos.size() != 16) return kDatosMal;
    if (intentos_ == 0) return bloqueado();
    if (!std::equal(a.datos.begin(), a.datos.begin() + 8, rellenar(c_.pin).begin())) {
      --intentos_;
      verificado_ = false;
      return quedan(intentos_);
    }
    c_.pin.assign(a.datos.begin() + 8, a.datos.end());
    c_.pin.erase(c_.pin.find_last_not_of('\xFF') + 1);
    intentos_ = c_.intentos;
    return kOK;
  }

  uint16_t generalAuthenticate(const APDU& a, Bytes& out) {
    const bool sigue = (a.cla & 0x10) != 0;
    if (!cadenaActiva_ || a.p1 != p1Cadena_ || a.p2 != p2Cadena_) cadena_.clear();
    cadena_.insert(cadena_.end(), a.datos.begin(), a.datos.end());
    cadenaActiva_ = sigue;
    p1Cadena_ = a.p1;
    p2Cadena_ = a.p2;
    char d[8];
    std::snprintf(d, sizeof d, "%02X", a.p2);
    detalle_ = d;
    if (sigue) return kOK;
    const Bytes datos = std::move(cadena_);
    cadena_.clear();
    if (a.p1 != 0x07) return kP1P2Mal;  // RSA-2048 only
    const Ranura* r = a.p2 == 0x9A ? &c_.r9a : a.p2 == 0x9C ? &c_.r9c : nullptr;
    if (r == nullptr || r->clave == nullptr) return kReferenciaMal;
    auto externo = leerTLVs(datos);
    if (!externo || !externo->count(0x7C)) return kDatosMal;
    auto interno = leerTLVs((*externo)[0x7C]);
    if (!interno || !interno->count(0x81) || !interno->count(0x82) || !(*interno)[0x82].empty()) {
      return kDatosMal;
    }
    const Bytes& bloque = (*interno)[0x81];
    if (bloque.size() != 256) return kDatosMal;
    if (a.p2 == 0x9C) {
      if (!pinParaFirmar_) return kSinSeguridad;
      pinParaFirmar_ = false;
    } else if (!verificado_) {
      return kSinSeguridad;
    }
    const double t0 = ms();
    auto firma = rsaCrudo(r->clave, bloque);
    if (!firma) return kDatosMal;
    char rsa[32];
    std::snprintf(rsa, sizeof rsa, " rsa=%.3fms", ms() - t0);
    detalle_ += rsa;
    out = tlv({0x7C}, tlv({0x82}, *firma));
    return kOK;
  }

  Config c_;
  FILE* log_ = nullptr;
  const std::chrono::steady_clock::time_point inicio_ = std::chrono::steady_clock::now();
  int intentos_, intentosPUK_;
  bool verificado_ = false, pinParaFirmar_ = false;
  Bytes pendiente_;  // the rest of a long answer
  Bytes cadena_;     // the pieces of a chained GENERAL AUTHENTICATE
  bool cadenaActiva_ = false;
  uint8_t p1Cadena_ = 0, p2Cadena_ = 0;
  bool sacarTrasRespuesta_ = false;
  std::string detalle_;
};

// ---------------------------------------------------------------- the reader link

bool leerTodo(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool enviar(int fd, const Bytes& datos) {
  Bytes m = {static_cast<uint8_t>(datos.size() >> 8), static_cast<uint8_t>(datos.size() & 0xFF)};
  m.insert(m.end(), datos.begin(), datos.end());
  size_t hecho = 0;
  while (hecho < m.size()) {
    const ssize_t w = write(fd, m.data() + hecho, m.size() - hecho);
    if (w <= 0) return false;
    hecho += static_cast<size_t>(w);
  }
  return true;
}

int conectar(const std::string& host, int puerto) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = htons(static_cast<uint16_t>(puerto));
  if (inet_pton(AF_INET, host.c_str(), &dir.sin_addr) != 1) morir("dirección inválida: " + host);
  if (connect(fd, reinterpret_cast<sockaddr*>(&dir), sizeof dir) != 0) {
    close(fd);
    return -1;
  }
  const int uno = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &uno, sizeof uno);
  return fd;
}

Config leerArgumentos(int argc, char** argv) {
  Config c;
  std::string clave9a, cert9a, clave9c, cert9c;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto valor = [&]() -> std::string {
      if (i + 1 >= argc) morir("falta el valor de " + a);
      return argv[++i];
    };
    if (a == "--host") c.host = valor();
    else if (a == "--puerto") c.puerto = std::stoi(valor());
    else if (a == "--clave-9a") clave9a = valor();
    else if (a == "--cert-9a") cert9a = valor();
    else if (a == "--clave-9c") clave9c = valor();
    else if (a == "--cert-9c") cert9c = valor();
    else if (a == "--pin") c.pin = valor();
    else if (a == "--pin-archivo") c.pin = primeraLinea(leerArchivo(valor()));
    else if (a == "--puk") c.puk = valor();
    else if (a == "--puk-archivo") c.puk = primeraLinea(leerArchivo(valor()));
    else if (a == "--intentos") c.intentos = std::stoi(valor());
    else if (a == "--intentos-puk") c.intentosPUK = std::stoi(valor());
    else if (a == "--bloqueo-63c0") c.bloqueo63C0 = true;
    else if (a == "--guid") c.guid = deHex(valor());
    else if (a == "--log") c.log = valor();
    else if (a == "--control") c.control = valor();
    else if (a == "--fuera") c.fuera = true;
    else if (a == "--volver-tras") c.volverTrasMs = std::stoi(valor());
    else if (a == "--sacar-en") {
      const std::string v = valor();
      Sacar s;
      const auto p1 = v.find(':');
      if (p1 == std::string::npos) morir("--sacar-en CLASE:N[:despues]");
      s.clase = v.substr(0, p1);
      const auto p2 = v.find(':', p1 + 1);
      s.n = std::stoi(v.substr(p1 + 1, p2 == std::string::npos ? std::string::npos : p2 - p1 - 1));
      s.despues = p2 != std::string::npos && v.substr(p2 + 1) == "despues";
      c.sacar = s;
    } else {
      morir("argumento desconocido: " + a);
    }
  }
  if (c.pin.size() < 1 || c.pin.size() > 8) morir("el PIN tiene de 1 a 8 caracteres");
  if (c.puk.size() < 1 || c.puk.size() > 8) morir("el PUK tiene de 1 a 8 caracteres");
  if (c.intentos < 1 || c.intentos > 15 || c.intentosPUK < 1 || c.intentosPUK > 15) {
    morir("los intentos van de 1 a 15");
  }
  if (c.guid.size() != 16) morir("el GUID tiene 16 bytes");
  if (!clave9a.empty()) c.r9a.clave = leerClave(clave9a);
  if (!cert9a.empty()) c.r9a.certificado = leerCertificado(cert9a);
  if (!clave9c.empty()) c.r9c.clave = leerClave(clave9c);
  if (!cert9c.empty()) c.r9c.certificado = leerCertificado(cert9c);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  Config config = leerArgumentos(argc, argv);
  const std::string control = config.control;
  const int volverTras = config.volverTrasMs;
  const std::string host = config.host;
  const int puerto = config.puerto;
  bool dentro = !config.fuera;
  Tarjeta tarjeta(std::move(config));

  sigset_t senales;
  sigemptyset(&senales);
  for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGHUP}) sigaddset(&senales, s);
  sigprocmask(SIG_BLOCK, &senales, nullptr);
  const int sfd = signalfd(-1, &senales, SFD_CLOEXEC);
  if (sfd < 0) morir("signalfd");
  signal(SIGPIPE, SIG_IGN);

  int fd = -1;
  std::string ultimoControl;
  auto volverA = std::chrono::steady_clock::time_point::max();
  auto sacar = [&](const char* por) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
    if (dentro) tarjeta.Evento(std::string("sacada (") + por + ")");
    dentro = false;
    tarjeta.Reiniciar();
  };
  auto poner = [&](const char* por) {
    if (!dentro) tarjeta.Evento(std::string("puesta (") + por + ")");
    dentro = true;
  };
  for (;;) {
    if (!control.empty()) {
      struct stat st{};
      if (stat(control.c_str(), &st) == 0) {
        std::ifstream f(control);
        std::string palabra;
        f >> palabra;
        if (palabra != ultimoControl) {
          ultimoControl = palabra;
          if (palabra == "fuera") sacar("control");
          if (palabra == "dentro") poner("control");
        }
      }
    }
    if (std::chrono::steady_clock::now() >= volverA) {
      volverA = std::chrono::steady_clock::time_point::max();
      poner("tiempo");
    }
    if (dentro && fd < 0) {
      fd = conectar(host, puerto);
      if (fd >= 0) tarjeta.Evento("conectada al lector");
    }
    pollfd p[2] = {{sfd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int r = poll(p, fd >= 0 ? 2 : 1, fd >= 0 ? 100 : 50);
    if (r < 0 && errno != EINTR) morir("poll");
    if (r <= 0) continue;
    if ((p[0].revents & POLLIN) != 0) {
      signalfd_siginfo si{};
      if (read(sfd, &si, sizeof si) == sizeof si) {
        if (si.ssi_signo == SIGUSR1) sacar("señal");
        else if (si.ssi_signo == SIGUSR2) poner("señal");
        else {
          tarjeta.Evento("fin");
          return 0;
        }
      }
      continue;
    }
    if (fd < 0 || (p[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    uint8_t largo[2];
    if (!leerTodo(fd, largo, 2)) {
      // The reader went away (pcscd stopped): try again shortly.
      close(fd);
      fd = -1;
      tarjeta.Evento("el lector cerró la conexión");
      usleep(100'000);
      continue;
    }
    Bytes m(static_cast<size_t>(largo[0]) << 8 | largo[1]);
    if (!leerTodo(fd, m.data(), m.size())) {
      close(fd);
      fd = -1;
      continue;
    }
    if (m.size() == 1) {
      switch (m[0]) {
        case 0: tarjeta.Evento("apagada"); tarjeta.Reiniciar(); break;
        case 1: tarjeta.Evento("encendida"); tarjeta.Reiniciar(); break;
        case 2: tarjeta.Evento("reiniciada"); tarjeta.Reiniciar(); break;
        case 4: enviar(fd, kATR); break;
        default: break;
      }
      continue;
    }
    if (m.size() < 4) {
      enviar(fd, {0x67, 0x00});
      continue;
    }
    bool sacarAhora = false;
    auto respuesta = tarjeta.Responder(m, sacarAhora);
    if (!respuesta) {
      sacar("en el comando");
      if (volverTras >= 0) volverA = std::chrono::steady_clock::now() + std::chrono::milliseconds(volverTras);
      continue;
    }
    enviar(fd, *respuesta);
    if (sacarAhora) {
      sacar("tras el comando");
      if (volverTras >= 0) volverA = std::chrono::steady_clock::now() + std::chrono::milliseconds(volverTras);
    }
  }
}
