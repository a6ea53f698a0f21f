/*
 * Builds a report on one driver as plain data, turning failures into text in the report instead of
 * returning errors. Inspeccionar wraps inspeccionarDriver, which checks the file, loads it,
 * initializes it, counts slots and passes the slots with a token to verToken. The flags existe,
 * carga and inicializa turn true in that order, so the first false one shows how far the look got.
 */
#include "pkcs11/inventario.h"

#include <sys/stat.h>

#include <algorithm>

#include "certificado.h"
#include "driver.h"
#include "estado_pin.h"
#include "seleccion.h"

namespace sellomar::pkcs11 {
namespace {

// A failure here fills t.error and returns what was read so far, so one bad token does not stop
// the others. The session is local to this call and is gone before inspeccionarDriver unloads the
// driver.
TokenVisto verToken(Driver& d, CK_SLOT_ID slot, time_t ahora, Notas& notas) {
  TokenVisto t;
  t.slot = slot;
  if (auto lector = d.DescripcionDeRanura(slot)) t.lector = std::move(*lector);
  auto info = d.GetTokenInfo(slot);
  if (!info) {
    t.error = Error::Wrap("GetTokenInfo", info.error()).mensaje();
    return t;
  }
  t.Label = info->label;
  t.Manufacturer = info->manufacturer;
  t.estado = estadoDe(*info);
  if ((info->flags & CKF_TOKEN_INITIALIZED) == 0) {
    t.error = "el token no está inicializado";
    return t;
  }
  auto sesion = d.OpenSession(slot, CKF_SERIAL_SESSION);
  if (!sesion) {
    t.error = Error::Wrap("OpenSession", sesion.error()).mensaje();
    return t;
  }
  const auto certs = leerCertificados(*sesion, notas);
  const auto privadas = leerClaves(*sesion, notas);
  const auto publicas = leerClaves(*sesion, notas, CKO_PUBLIC_KEY);
  const certEnToken* elegido = elegirCertificado(certs, ahora);
  for (const auto& c : certs) {
    CertificadoVisto v;
    v.Subject = c.cert.CN();
    v.SerialNumber = c.cert.SerialNumber();
    v.validoDesde = FechaLocal(c.cert.NotBefore());
    v.ValidUntil = FechaLocal(c.cert.NotAfter());
    v.vigente = vigente(c.cert, ahora);
    v.rsa = c.cert.EsRSA();
    v.ca = c.cert.EsCA();
    // Compares addresses, not contents: elegirCertificado returns a pointer into certs, so the
    // loop must go by reference. With two identical certificates only one is marked.
    v.elegido = &c == elegido;
    // The private key is tried first because only it can tell pinEnCadaFirma; with just a public
    // key that field stays unset, meaning unknown.
    if (auto h = claveDe(c, privadas)) {
      v.clave = ClaveVista::Privada;
      const auto k = std::find_if(privadas.begin(), privadas.end(),
                                  [&](const claveEnToken& x) { return x.handle == *h; });
      v.pinEnCadaFirma = k != privadas.end() && k->pinEnCadaFirma;
    } else if (claveDe(c, publicas)) {
      v.clave = ClaveVista::Publica;
    }
    t.certificados.push_back(std::move(v));
  }
  return t;
}

}  // namespace

namespace {

DriverVisto inspeccionarDriver(const std::string& ruta, time_t ahora) {
  DriverVisto v;
  v.ruta = ruta;
  struct stat st {};
  v.existe = ::stat(ruta.c_str(), &st) == 0;
  if (!v.existe) return v;
  std::shared_ptr<Driver> d = Driver::Cargar(ruta);
  if (!d) {
    v.error = "no se puede cargar (no es una biblioteca PKCS#11 o le falta C_GetFunctionList)";
    return v;
  }
  v.carga = true;
  if (auto r = d->Initialize(); !r) {
    v.error = Error::Wrap("C_Initialize", r.error()).mensaje();
    d->Descargar();
    return v;
  }
  v.inicializa = true;
  if (auto todos = d->GetSlotList(false); todos) {
    v.slots = static_cast<unsigned long>(todos->size());
  } else {
    v.error = Error::Wrap("C_GetSlotList", todos.error()).mensaje();
  }
  auto conToken = d->GetSlotList(true);
  if (!conToken) {
    v.error = Error::Wrap("C_GetSlotList", conToken.error()).mensaje();
  } else {
    // Keeps the larger count: if the full listing failed and two slots hold tokens, slots goes
    // from 0 to 2.
    v.slots = std::max(v.slots, static_cast<unsigned long>(conToken->size()));
    for (CK_SLOT_ID slot : *conToken)
      v.tokens.push_back(verToken(*d, slot, ahora, v.notas));
  }
  d->Descargar();  // finalizes first
  return v;
}

}  // namespace

DriverVisto Inspeccionar(const std::string& ruta, time_t ahora) {
  try {
    return inspeccionarDriver(ruta, ahora);
  } catch (const std::exception& e) {
    // Nothing a driver reports may end the report: the bounds keep every
    // allocation small, and this catches what they miss.
    DriverVisto v;
    // The partial report is lost when the exception unwinds, so this one carries only the path and
    // the message.
    v.ruta = ruta;
    v.error = std::string("error interno al revisar el driver: ") + e.what();
    return v;
  }
}

}  // namespace sellomar::pkcs11
