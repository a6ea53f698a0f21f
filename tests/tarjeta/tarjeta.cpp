// The PIV application (NIST SP 800-73-4): what the card holds and how it answers each command.
//
// The card holds the PIV application, its discovery object, a CHUID with a
// GUID, a key history object, and the certificates and RSA-2048 keys of slots
// 9A (PIV authentication: the PIN verified once per card session) and 9C
// (digital signature: the PIN verified right before each signature). GENERAL
// AUTHENTICATE does the raw RSA operation on the block it gets (already padded
// by the host).
#include "tarjeta.h"

#include <algorithm>
#include <cstdio>

#include "palabras_de_estado.h"
#include "tlv.h"

namespace emulador {
namespace {

const Bytes kAidPiv = {0xA0, 0x00, 0x00, 0x03, 0x08, 0x00, 0x00, 0x10, 0x00, 0x01, 0x00};

// SELECT by application identifier.
constexpr uint8_t kSeleccionPorAid = 0x04;
// GET DATA's P1-P2: the current application's data objects.
constexpr uint8_t kGetDataP1 = 0x3F;
constexpr uint8_t kGetDataP2 = 0xFF;
// VERIFY's P1 that logs the PIN out.
constexpr uint8_t kOlvidarPin = 0xFF;
// The PIV card application PIN's key reference.
constexpr uint8_t kReferenciaPin = 0x80;
// GENERAL AUTHENTICATE's algorithm: RSA-2048, the only one.
constexpr uint8_t kRsa2048 = 0x07;
constexpr uint8_t kRanura9A = 0x9A;
constexpr uint8_t kRanura9C = 0x9C;
// The length of a PIN or PUK, padded with FF.
constexpr size_t kLargoDePin = 8;
constexpr size_t kLargoDeBloqueRsa = 256;

const Bytes kEtiquetaDescubrimiento = {0x7E};
const Bytes kEtiquetaChuid = {0x5F, 0xC1, 0x02};
const Bytes kEtiquetaCertificado9A = {0x5F, 0xC1, 0x05};
const Bytes kEtiquetaCertificado9C = {0x5F, 0xC1, 0x0A};
const Bytes kEtiquetaHistorialDeClaves = {0x5F, 0xC1, 0x0C};

Bytes rellenar(const std::string& pin) {
  Bytes b(pin.begin(), pin.end());
  b.resize(kLargoDePin, 0xFF);
  return b;
}

// The PIN the second half of `datos` carries, without its padding.
std::string pinNuevo(const Bytes& datos) {
  std::string pin(datos.begin() + kLargoDePin, datos.end());
  pin.erase(pin.find_last_not_of('\xFF') + 1);
  return pin;
}

bool empiezaCon(const Bytes& datos, const std::string& pin) {
  return std::equal(datos.begin(), datos.begin() + kLargoDePin, rellenar(pin).begin());
}

}  // namespace

const Bytes Tarjeta::kAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};

const Tarjeta::Instruccion Tarjeta::kInstrucciones[] = {
    {kInsSelect, &Tarjeta::select, false},
    {kInsGetData, &Tarjeta::getData, false},
    {kInsGetResponse, &Tarjeta::getResponse, false},
    {kInsVerify, &Tarjeta::verify, false},
    {kInsGeneralAuthenticate, &Tarjeta::generalAuthenticate, true},
    {kInsResetRetryCounter, &Tarjeta::resetearContador, false},
    {kInsChangeReferenceData, &Tarjeta::cambiarPin, false},
};

Tarjeta::Tarjeta(AjustesDeTarjeta ajustes, Registro& registro)
    : c_(std::move(ajustes)),
      registro_(registro),
      intentos_(c_.intentos),
      intentosPuk_(c_.intentosPuk) {}

void Tarjeta::Reiniciar() {
  verificado_ = false;
  pinParaFirmar_ = false;
  pendiente_.clear();
  cadena_.clear();
  cadenaActiva_ = false;
}

Bytes Tarjeta::Responder(double t0, const Apdu& a, Clase clase) {
  detalle_.clear();
  Bytes datos;
  const uint16_t sw = ejecutar(a, datos);
  Bytes respuesta;
  uint16_t swFinal = sw;
  if (sw == kOk || EsMasDatos(sw)) {
    // Long answers go out in pieces the host fetches with GET RESPONSE.
    pendiente_.clear();
    const size_t n = std::min(a.ne, datos.size());
    respuesta.assign(datos.begin(), datos.begin() + static_cast<long>(n));
    pendiente_.assign(datos.begin() + static_cast<long>(n), datos.end());
    swFinal = pendiente_.empty() ? kOk : QuedanBytes(pendiente_.size());
  } else if (clase != Clase::GetResponse) {
    // A failed GET RESPONSE leaves the rest of the answer where it was.
    pendiente_.clear();
  }
  const size_t datosRespuesta = respuesta.size();
  respuesta.push_back(static_cast<uint8_t>(swFinal >> 8));
  respuesta.push_back(static_cast<uint8_t>(swFinal & 0xFF));
  registro_.Comando(t0, a, clase, detalle_, datosRespuesta, swFinal);
  return respuesta;
}

uint16_t Tarjeta::ejecutar(const Apdu& a, Bytes& out) {
  if (!a.bien) return kLargoIncorrecto;
  if ((a.cla & ~kClaEncadenado) != 0x00) return kClaNoAdmitida;
  const Instruccion* instruccion = nullptr;
  for (const auto& i : kInstrucciones) {
    if (i.ins == a.ins) instruccion = &i;
  }
  const bool encadenable = instruccion != nullptr && instruccion->encadenable;
  if (!encadenable) cadenaActiva_ = false;
  if (a.Encadenado() && !encadenable) return kEncadenadoNoAdmitido;
  if (instruccion == nullptr) return kInsNoAdmitida;
  return (this->*instruccion->manejar)(a, out);
}

uint16_t Tarjeta::select(const Apdu& a, Bytes& out) {
  if (a.p1 != kSeleccionPorAid) return kSinArchivo;
  const bool piv = a.datos.size() >= 9 && a.datos.size() <= kAidPiv.size() &&
                   std::equal(a.datos.begin(), a.datos.end(), kAidPiv.begin());
  detalle_ = Hex(a.datos);
  if (!piv) return kSinArchivo;
  // The application property template: the application identifier and the
  // coexistent tag allocation authority.
  out = Tlv({0x61}, Unir({Tlv({0x4F}, {0x00, 0x00, 0x10, 0x00, 0x01, 0x00}),
                          Tlv({0x79}, Tlv({0x4F}, {0xA0, 0x00, 0x00, 0x03, 0x08}))}));
  return kOk;
}

uint16_t Tarjeta::getData(const Apdu& a, Bytes& out) {
  if (a.p1 != kGetDataP1 || a.p2 != kGetDataP2) return kP1P2Incorrectos;
  auto tlvs = LeerTlvs(a.datos);
  if (!tlvs || !tlvs->count(0x5C)) return kDatosIncorrectos;
  const Bytes& tag = (*tlvs)[0x5C];
  detalle_ = Hex(tag);
  const auto contenedor = [](const Bytes& valor) {
    return Tlv({0x53}, Unir({valor, {0xFE, 0x00}}));
  };
  const auto certificado = [&](const Ranura& r) {
    return contenedor(Unir({Tlv({0x70}, r.certificado), {0x71, 0x01, 0x00}}));
  };
  if (tag == kEtiquetaDescubrimiento) {
    // Discovery object: the PIV AID and the PIN usage policy (PIV PIN only).
    out = Tlv({0x7E}, Unir({Tlv({0x4F}, kAidPiv), Tlv({0x5F, 0x2F}, {0x40, 0x00})}));
    return kOk;
  }
  if (tag == kEtiquetaChuid) {
    // CHUID: FASC-N, GUID, expiry date, an empty issuer signature.
    Bytes fascn(25, 0x00);
    fascn[0] = 0xD4;
    fascn[1] = 0xE7;
    fascn[2] = 0x39;
    fascn[3] = 0xDA;
    fascn[4] = 0x73;
    out =
        contenedor(Unir({Tlv({0x30}, fascn), Tlv({0x34}, c_.guid),
                         Tlv({0x35}, {'2', '0', '9', '9', '1', '2', '3', '1'}), Tlv({0x3E}, {})}));
    return kOk;
  }
  if (tag == kEtiquetaHistorialDeClaves) {
    // Key history: no retired keys.
    out = contenedor(Unir({Tlv({0xC1}, {0x00}), Tlv({0xC2}, {0x00})}));
    return kOk;
  }
  if (tag == kEtiquetaCertificado9A && !c_.r9a.certificado.empty()) {
    out = certificado(c_.r9a);
    return kOk;
  }
  if (tag == kEtiquetaCertificado9C && !c_.r9c.certificado.empty()) {
    out = certificado(c_.r9c);
    return kOk;
  }
  return kSinArchivo;
}

uint16_t Tarjeta::getResponse(const Apdu& /*a*/, Bytes& out) {
  if (pendiente_.empty()) return kCondicionesNoSatisfechas;
  out = std::move(pendiente_);
  pendiente_.clear();
  return kOk;
}

uint16_t Tarjeta::verify(const Apdu& a, Bytes& /*out*/) {
  if (a.p1 == kOlvidarPin && a.datos.empty()) {
    verificado_ = false;
    pinParaFirmar_ = false;
    return kOk;
  }
  if (a.p1 != 0x00) return kP1P2Incorrectos;
  if (a.p2 != kReferenciaPin) return kReferenciaNoEncontrada;
  if (a.datos.empty()) {
    if (intentos_ == 0) return c_.respuestaBloqueada;
    return verificado_ ? kOk : QuedanIntentos(intentos_);
  }
  if (a.datos.size() != kLargoDePin) return kDatosIncorrectos;
  if (intentos_ == 0) return c_.respuestaBloqueada;
  if (a.datos == rellenar(c_.pin)) {
    intentos_ = c_.intentos;
    verificado_ = true;
    pinParaFirmar_ = true;
    return kOk;
  }
  verificado_ = false;
  pinParaFirmar_ = false;
  --intentos_;
  return QuedanIntentos(intentos_);
}

// RESET RETRY COUNTER: the PUK and a new PIN.
uint16_t Tarjeta::resetearContador(const Apdu& a, Bytes& /*out*/) {
  if (a.p2 != kReferenciaPin) return kReferenciaNoEncontrada;
  if (a.datos.size() != 2 * kLargoDePin) return kDatosIncorrectos;
  if (intentosPuk_ == 0) return kBloqueado;
  if (!empiezaCon(a.datos, c_.puk)) {
    --intentosPuk_;
    return QuedanIntentos(intentosPuk_);
  }
  intentosPuk_ = c_.intentosPuk;
  c_.pin = pinNuevo(a.datos);
  intentos_ = c_.intentos;
  return kOk;
}

// CHANGE REFERENCE DATA of the PIN: the old PIN and the new one.
uint16_t Tarjeta::cambiarPin(const Apdu& a, Bytes& /*out*/) {
  if (a.p2 != kReferenciaPin) return kReferenciaNoEncontrada;
  if (a.datos.size() != 2 * kLargoDePin) return kDatosIncorrectos;
  if (intentos_ == 0) return c_.respuestaBloqueada;
  if (!empiezaCon(a.datos, c_.pin)) {
    --intentos_;
    verificado_ = false;
    return QuedanIntentos(intentos_);
  }
  c_.pin = pinNuevo(a.datos);
  intentos_ = c_.intentos;
  return kOk;
}

uint16_t Tarjeta::generalAuthenticate(const Apdu& a, Bytes& out) {
  const bool sigue = a.Encadenado();
  if (!cadenaActiva_ || a.p1 != p1Cadena_ || a.p2 != p2Cadena_) cadena_.clear();
  cadena_.insert(cadena_.end(), a.datos.begin(), a.datos.end());
  cadenaActiva_ = sigue;
  p1Cadena_ = a.p1;
  p2Cadena_ = a.p2;
  char d[8];
  (void)std::snprintf(d, sizeof d, "%02X", a.p2);
  detalle_ = d;
  if (sigue) return kOk;
  const Bytes datos = std::move(cadena_);
  cadena_.clear();
  if (a.p1 != kRsa2048) return kP1P2Incorrectos;
  const Ranura* r = a.p2 == kRanura9A ? &c_.r9a : a.p2 == kRanura9C ? &c_.r9c : nullptr;
  if (r == nullptr || r->clave == nullptr) return kReferenciaNoEncontrada;
  // Dynamic authentication template: the challenge (81) and an empty
  // response (82) the card fills.
  auto externo = LeerTlvs(datos);
  if (!externo || !externo->count(0x7C)) return kDatosIncorrectos;
  auto interno = LeerTlvs((*externo)[0x7C]);
  if (!interno || !interno->count(0x81) || !interno->count(0x82) || !(*interno)[0x82].empty()) {
    return kDatosIncorrectos;
  }
  const Bytes& bloque = (*interno)[0x81];
  if (bloque.size() != kLargoDeBloqueRsa) return kDatosIncorrectos;
  if (a.p2 == kRanura9C) {
    if (!pinParaFirmar_) return kSeguridadNoSatisfecha;
    pinParaFirmar_ = false;
  } else if (!verificado_) {
    return kSeguridadNoSatisfecha;
  }
  const double t0 = registro_.Ms();
  auto firma = RsaCrudo(r->clave, bloque);
  if (!firma) return kDatosIncorrectos;
  char rsa[32];
  (void)std::snprintf(rsa, sizeof rsa, " rsa=%.3fms", registro_.Ms() - t0);
  detalle_ += rsa;
  out = Tlv({0x7C}, Tlv({0x82}, *firma));
  return kOk;
}

}  // namespace emulador
