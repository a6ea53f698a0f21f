// What the tests ask the card to do wrong: leave the reader (at a given command, on a signal, on a
// word in a control file), come back, and answer like cards that only ever say "wrong PIN" once
// blocked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apdu.h"

namespace emulador {

// --sacar-en CLASE:N[:despues]: the card leaves at the Nth command of a class.
struct SacarEn {
  std::string clase;  // select, getdata, getresponse, consulta, verify, ga, firma
  int n = 0;
  bool despues = false;  // after answering the command in full
};

// Gives up when `valor` has no ':'.
SacarEn LeerSacarEn(const std::string& valor);

struct AjustesDelPlan {
  bool fuera = false;  // starts out of the reader
  std::optional<SacarEn> sacarEn;
  int volverTrasMs = -1;  // puts the card back this long after --sacar-en pulled it out
  std::string control;    // a file whose word "fuera" or "dentro" moves the card
  bool bloqueo63C0 = false;
};

enum class Orden { Sacar, Poner, Terminar };

struct Pedido {
  Orden orden;
  const char* motivo;  // the reason the log's event line gives
};

enum class Salida { Quedarse, SinResponder };

class PlanDeFallas {
 public:
  // Takes over SIGUSR1 (pull out), SIGUSR2 (put back) and SIGTERM, SIGINT,
  // SIGHUP (end) through a signalfd; gives up when it cannot.
  explicit PlanDeFallas(AjustesDelPlan ajustes);
  ~PlanDeFallas();
  PlanDeFallas(const PlanDeFallas&) = delete;
  PlanDeFallas& operator=(const PlanDeFallas&) = delete;

  bool EmpiezaFuera() const { return a_.fuera; }

  // What a command that needs the PIN gets once it is blocked: 6983, or
  // 63C0 like cards that only ever say "wrong PIN".
  uint16_t RespuestaBloqueada() const;

  // Before each command: whether the card leaves without answering it.
  Salida AlComando(Clase clase, const Apdu& a);

  // After each answer: whether the card leaves now (a command marked
  // ":despues" whose answer no longer waits for GET RESPONSE).
  bool SaleTrasResponder(bool quedaRespuesta);

  // The card left at a command: when --volver-tras says, it comes back.
  void ProgramarVuelta();

  // Between commands: a new word in the control file, then the return time.
  std::vector<Pedido> Revisar();

  // The signalfd to wait on, and what a signal read from it asks for.
  int Senales() const { return senales_; }
  std::optional<Pedido> LeerSenal();

 private:
  bool cuenta(Clase clase, const Apdu& a) const;

  AjustesDelPlan a_;
  int senales_ = -1;
  int vistos_ = 0;
  bool salirTrasResponder_ = false;
  std::string ultimoControl_;
  std::chrono::steady_clock::time_point volverA_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace emulador
