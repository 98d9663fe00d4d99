// The built-in reference table of PSP hardware models, for the advice the web client gives
// when the user sets up a recipe. Fixed at build time; nothing on the server consults it.
// Any thread.
#pragma once

#include <boost/describe/class.hpp>
#include <string>
#include <vector>

namespace tess::psp::models {

// One model, with its members in the order the API sends them. Every value is a string,
// the ids too ("1000" is not a number).
struct Model {
  std::string id;
  std::string name;
  std::string nick;
  std::string ram;
  std::string card;
  std::string cfw;
  std::string permanent;
  std::string notes;
};
BOOST_DESCRIBE_STRUCT(Model, (), (id, name, nick, ram, card, cfw, permanent, notes))

// The five models, oldest first: "1000", "2000", "3000", "go", "e1000".
const std::vector<Model>& all_models();

}  // namespace tess::psp::models
