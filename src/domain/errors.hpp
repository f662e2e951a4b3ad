// Error values shared by the store and the endpoints.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cvx::domain {

// "target SGBD unsupported": recognised through any wrapping as an unsupported destination.
const cvx::Error& ErrTargetSGBDUnsupported();
// "name already used".
const cvx::Error& ErrNameAlreadyUsed();

// A name that another record of the same kind already holds. Made into an error with
// cvx::Error::typed(NameTakenError{...}); is(err, ErrNameAlreadyUsed()) finds it.
struct NameTakenError {
  std::string Subject;  // what kind of thing, as the user reads it
  std::string Name;
  std::string Scope;  // a tail narrowing where the name is taken, with its own leading space, or empty

  // "%s %q already used%s"
  std::string text() const;
  bool is(const cvx::Error& target) const;
  // "%s « %s » existe déjà%s : choisissez un autre nom."
  std::string UserMessage() const;
};

// An error that also carries a French sentence meant for the user. Made with
// cvx::Error::typed(UserMessageError{...}); its text is the wrapped error's, and is() and as() see through it.
struct UserMessageError {
  cvx::Error Err;
  std::string Message;  // the sentence shown to the user

  std::string text() const { return Err.text(); }
  const cvx::Error* unwrap() const { return &Err; }
  std::string UserMessage() const { return Message; }
};

// The sentence of the first UserMessageError in the error's wrapping chain, else def.
std::string userMessage(const cvx::Error& err, std::string_view def);

}  // namespace cvx::domain
