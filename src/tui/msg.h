#pragma once
// Messages into the update loop: any value type, carried as one `Msg`.
#include "term/key.h"
#include "term/tty.h"

#include <memory>
#include <type_traits>
#include <utility>

namespace tui {

// A key press (typed characters, named keys, a paste).
using KeyMsg = term::Key;

// The terminal's size in cells; sent once at start and after every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSizeMsg&) const = default;
};

// The terminal window gained or lost the focus (sent only with ProgramOptions::reportFocus,
// and only by terminals that report it).
struct FocusMsg {
  bool focused = false;
};

// Ends the program (what Cmd::quit() yields).
struct QuitMsg {};

// Holds one message of any type. Move-only; check the type with is<T>() or as<T>():
//   if (const auto* key = msg.as<tui::KeyMsg>()) { ... }
class Msg {
 public:
  Msg() = default;
  template <class T, class D = std::decay_t<T>>
  requires(!std::is_same_v<D, Msg>) Msg(T&& value)
      : holder_(std::make_unique<Holder<D>>(std::forward<T>(value))) {}  // NOLINT: implicit by design
  Msg(Msg&&) noexcept = default;
  Msg& operator=(Msg&&) noexcept = default;

  bool empty() const { return !holder_; }
  template <class T>
  bool is() const {
    return holder_ && holder_->tag == tagOf<T>();
  }
  template <class T>
  const T* as() const {
    return is<T>() ? &static_cast<const Holder<T>*>(holder_.get())->value : nullptr;
  }
  template <class T>
  T* as() {
    return is<T>() ? &static_cast<Holder<T>*>(holder_.get())->value : nullptr;
  }

 private:
  struct Base {
    explicit Base(const void* t) : tag(t) {}
    virtual ~Base() = default;
    const void* tag;
  };
  template <class T>
  struct Holder : Base {
    template <class U>
    explicit Holder(U&& v) : Base(tagOf<T>()), value(std::forward<U>(v)) {}
    T value;
  };
  // One distinct address per type.
  template <class T>
  static const void* tagOf() {
    static const char tag = 0;
    return &tag;
  }

  std::unique_ptr<Base> holder_;
};

}  // namespace tui
