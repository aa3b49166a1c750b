#pragma once
// The module framework: a tree of modules whose parameters carry the checkpoint's dotted names
// ("layers.0.mlp.down_proj.weight").
//
// A module registers its parameters and children in its constructor:
//   class Mlp : public nn::Module {
//    public:
//     Mlp(int d, int h) : up(std::make_shared<nn::Linear>(d, h)), down(std::make_shared<nn::Linear>(h, d)) {
//       registerModule("up_proj", &up);
//       registerModule("down_proj", &down);
//     }
//     std::shared_ptr<nn::Linear> up, down;   // a slot may later hold a QuantizedLinear
//   };
// Modules are created with std::make_shared and never copied or moved (slots point into them).
// Parameters start unallocated (shape and dtype only) and get memory from update() with a loaded
// checkpoint, or from materialize() with their initial values. A forward pass is const and keeps
// no state in the module, so two generations may share one model.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "MLX/Array.hpp"

namespace mlx::nn {

// Flat parameters by dotted key.
using ParameterMap = std::map<std::string, Array>;

// Nested parameters: arrays, keyed children and lists (numeric path components).
struct ParameterTree {
  using Dict = std::map<std::string, ParameterTree>;
  using List = std::vector<ParameterTree>;
  std::variant<std::monostate, Array, Dict, List> value;

  bool isArray() const { return std::holds_alternative<Array>(value); }
  const Array& array() const { return std::get<Array>(value); }
  ParameterMap flatten() const;
  static ParameterTree unflatten(const ParameterMap& flat);
};

// Which mismatches update() rejects.
enum class Verify : unsigned {
  kNone = 0,
  kNoUnusedKeys = 1,     // every given key names a parameter
  kAllModelKeysSet = 2,  // every parameter receives a value
  kShapeMismatch = 4,    // every value has the parameter's shape
  kAll = 7,
};
inline Verify operator|(Verify a, Verify b) { return static_cast<Verify>(static_cast<unsigned>(a) | static_cast<unsigned>(b)); }
inline bool has(Verify set, Verify flag) { return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0; }

// How materialize() fills a parameter that was never loaded.
struct Init {
  enum Kind { kZeros, kOnes, kUniform } kind = kZeros;
  float scale = 0.0f;  // kUniform: values in [-scale, scale)
};

class Module : public std::enable_shared_from_this<Module> {
 public:
  virtual ~Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  virtual std::string typeName() const { return "Module"; }

  ParameterTree parameters() const;
  ParameterMap flattenedParameters() const;
  ParameterMap trainableParameters() const;

  // Sets parameters by dotted key. Throws mlx::Error(kUpdate) naming every offending key.
  void update(const ParameterMap& parameters, Verify verify = Verify::kAll);
  void update(const ParameterTree& parameters, Verify verify = Verify::kAll) { update(parameters.flatten(), verify); }
  // Replaces sub-modules by dotted path ("layers.0.mlp.up_proj"); the new module must fit the
  // slot's type (a QuantizedLinear fits a Linear slot).
  void updateModules(const std::map<std::string, std::shared_ptr<Module>>& byPath);

  // Every module under this one with its dotted path; this module itself has the path "".
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> namedModules();
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> leafModules();
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> children();

  // Frozen parameters are left out of trainableParameters(). `keys` are local parameter names;
  // strict throws for a key the module does not have.
  virtual void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                      bool strict = false);
  virtual void unfreeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                        bool strict = false);
  bool isFrozen(const std::string& localKey) const { return frozen_.count(localKey) != 0; }

  void train(bool mode = true);
  bool training() const { return training_; }

  // Local parameter names, in registration order.
  std::vector<std::string> parameterKeys() const;

 protected:
  Module() = default;

  void registerParameter(std::string key, Array* slot, Init init = {});
  void registerParameter(std::string key, std::optional<Array>* slot, Init init = {});  // absent when empty
  // Takes `other`'s own parameter slots under their keys: a layer that wraps another (and keeps it
  // alive) shows, updates and freezes the wrapped layer's parameters as its own.
  void registerParametersOf(Module& other);
  template <class T>
  void registerModule(std::string key, std::shared_ptr<T>* slot) {
    children_.push_back({std::move(key), false,
                         [slot] { return std::vector<std::shared_ptr<Module>>{std::static_pointer_cast<Module>(*slot)}; },
                         [slot](size_t, std::shared_ptr<Module> m) { *slot = castFor<T>(std::move(m)); }});
  }
  template <class T>
  void registerModules(std::string key, std::vector<std::shared_ptr<T>>* slot) {
    children_.push_back({std::move(key), true,
                         [slot] {
                           std::vector<std::shared_ptr<Module>> v;
                           for (auto& m : *slot) v.push_back(std::static_pointer_cast<Module>(m));
                           return v;
                         },
                         [slot](size_t i, std::shared_ptr<Module> m) { slot->at(i) = castFor<T>(std::move(m)); }});
  }
  // Called by update() for a parameter of this module that received no value while
  // kAllModelKeysSet is asked for; the default rejects it.
  virtual bool updateMissing(const std::string& localKey);

 private:
  template <class T>
  static std::shared_ptr<T> castFor(std::shared_ptr<Module> m) {
    auto c = std::dynamic_pointer_cast<T>(m);
    if (m && !c) throwWrongType(m->typeName());
    return c;
  }
  [[noreturn]] static void throwWrongType(const std::string& type);

  struct ParamSlot {
    std::string key;
    Array* array;
    std::optional<Array>* optional;
    Init init;
  };
  struct ChildSlot {
    std::string key;
    bool isList;
    std::function<std::vector<std::shared_ptr<Module>>()> get;
    std::function<void(size_t, std::shared_ptr<Module>)> set;
  };
  void collect(const std::string& prefix, bool trainableOnly, ParameterMap& out) const;
  void namedModules(const std::string& prefix, std::vector<std::pair<std::string, std::shared_ptr<Module>>>& out);
  friend void materialize(Module& module, uint64_t seed);

  std::vector<ParamSlot> params_;
  std::vector<ChildSlot> children_;
  std::set<std::string> frozen_;
  bool training_ = true;
};

// Gives every unallocated parameter its initial value (weights uniform in +-1/sqrt(fan-in),
// norms ones, biases zeros), seeded; loaded parameters are left alone.
void materialize(Module& module, uint64_t seed = 0);

// The library is eager: evaluating a module's arrays is a synchronisation point only.
inline void eval(const Module&) {}

}  // namespace mlx::nn
