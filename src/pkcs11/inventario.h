// What a driver shows of its tokens without a PIN, for a report that support
// staff read. Nothing here logs in: private keys that the token hides until
// the PIN is given are not seen, and then a public key tells whether a
// certificate has its pair on the token.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "pkcs11/token.h"

namespace sellomar::pkcs11 {

// How a certificate's key shows before login.
enum class ClaveVista {
  Privada,  // a private key that matches it is visible
  Publica,  // only a matching public key is visible (the private one shows after the PIN)
  NoSeVe,   // no matching key object is visible
};

struct CertificadoVisto {
  std::string Subject;       // subject common name
  std::string SerialNumber;  // subject serialNumber attribute (the CUIL)
  std::string validoDesde;   // dd/mm/yyyy, local time
  std::string ValidUntil;    // dd/mm/yyyy, local time
  bool vigente = false;      // at the instant given to Inspeccionar
  bool rsa = false;          // the only keys the agent signs with
  bool ca = false;
  bool elegido = false;  // the one the PIN dialog would show
  ClaveVista clave = ClaveVista::NoSeVe;
  // Whether the key asks for the PIN at every signature; known only when the
  // private key is visible.
  std::optional<bool> pinEnCadaFirma;
  // It could sign in a run: RSA, not a CA, valid, with a matching key seen.
  bool Utilizable() const { return rsa && !ca && vigente && clave != ClaveVista::NoSeVe; }
};

struct TokenVisto {
  unsigned long slot = 0;
  std::string lector;  // the slot's description: a card's reader; empty when unknown
  std::string Label;
  std::string Manufacturer;
  EstadoPIN estado;
  std::vector<CertificadoVisto> certificados;
  std::string error;  // why the token could not be read; empty when it could
};

struct DriverVisto {
  std::string ruta;
  bool existe = false;      // the file is there
  bool carga = false;       // it loads and gives its function list
  bool inicializa = false;  // C_Initialize answered CKR_OK
  std::string error;        // the failure that stopped the look, if any
  unsigned long slots = 0;  // every slot, with or without a token
  std::vector<TokenVisto> tokens;
  Notas notas;  // what the look noticed (objects that cannot be read)
};

// Loads the driver at `ruta`, lists its slots and the tokens in them, and
// reads each token's certificates and the key objects visible without a PIN,
// in read-only sessions; then finalizes and unloads it. `ahora` judges
// validity and the certificate the PIN dialog would show.
DriverVisto Inspeccionar(const std::string& ruta, time_t ahora);

}  // namespace sellomar::pkcs11
