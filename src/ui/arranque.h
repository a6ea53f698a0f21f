// The decisions of the launch-link wait, free of any platform code: the
// application delegate reports what happened (launching finished, a link
// arrived, the stop fired) and carries out what this object asks for
// (schedule a stop, cancel it, stop the event loop).
//
// Written in plain C++17 so that the Objective-C++ delegate can include it.
#ifndef SELLOMAR_UI_ARRANQUE_H
#define SELLOMAR_UI_ARRANQUE_H

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace sellomar::ui {

class Arranque {
 public:
  // What the event loop must do for the wait.
  struct Acciones {
    // Call cortar() after this many seconds, on the event loop.
    std::function<void(double segundos)> programarCorte;
    // Forget any call of cortar() scheduled by programarCorte.
    std::function<void()> cancelarCorte;
    // Ask the event loop to return (and wake it up so that it notices).
    std::function<void()> detenerBucle;
  };

  Arranque(double espera, Acciones acciones)
      : espera_(espera), acciones_(std::move(acciones)) {}

  // Launching has finished: with a link already kept the loop stops now,
  // otherwise a stop is scheduled `espera` seconds later.
  void lanzamientoTerminado();

  // A link from the desktop. An absent text is ignored, and so is any link
  // after the first one. After launching, the first link stops the loop.
  void recibir(std::optional<std::string> texto);

  // Stops the loop once: later calls do nothing. Cancels the scheduled stop.
  void cortar();

  const std::optional<std::string>& uri() const { return uri_; }
  double espera() const { return espera_; }
  bool lanzada() const { return lanzada_; }
  bool corriendo() const { return corriendo_; }

  // Plain setters, for the delegate's property accessors.
  void ponerUri(std::optional<std::string> uri) { uri_ = std::move(uri); }
  void ponerEspera(double espera) { espera_ = espera; }
  void ponerCorriendo(bool corriendo) { corriendo_ = corriendo; }

 private:
  std::optional<std::string> uri_;
  double espera_ = 0;
  bool lanzada_ = false;
  bool corriendo_ = true;
  Acciones acciones_;
};

}  // namespace sellomar::ui

#endif
