#include "MLX/nn/Module.hpp"

#include <algorithm>
#include <cctype>

#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"

namespace mlx::nn {
namespace {

[[noreturn]] void fail(const std::string& text) { throw Error(MlxErrc::kUpdate, text); }

std::string join(const std::vector<std::string>& keys) {
  std::string s;
  for (size_t i = 0; i < keys.size(); ++i) s += (i ? ", " : "") + keys[i];
  return s;
}

void flattenInto(const ParameterTree& t, const std::string& prefix, ParameterMap& out) {
  if (const auto* a = std::get_if<Array>(&t.value)) {
    out[prefix] = *a;
  } else if (const auto* d = std::get_if<ParameterTree::Dict>(&t.value)) {
    for (const auto& [k, v] : *d) flattenInto(v, prefix.empty() ? k : prefix + "." + k, out);
  } else if (const auto* l = std::get_if<ParameterTree::List>(&t.value)) {
    for (size_t i = 0; i < l->size(); ++i) flattenInto((*l)[i], prefix.empty() ? std::to_string(i) : prefix + "." + std::to_string(i), out);
  }
}

bool isIndex(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }); }

void insert(ParameterTree& node, const std::vector<std::string>& parts, size_t i, const Array& a) {
  if (i == parts.size()) {
    node.value = a;
    return;
  }
  if (isIndex(parts[i])) {
    if (!std::holds_alternative<ParameterTree::List>(node.value)) node.value = ParameterTree::List{};
    auto& list = std::get<ParameterTree::List>(node.value);
    size_t idx = std::stoul(parts[i]);
    if (idx > 100000) fail("Parameter index " + parts[i] + " is out of range.");
    if (list.size() <= idx) list.resize(idx + 1);
    insert(list[idx], parts, i + 1, a);
  } else {
    if (!std::holds_alternative<ParameterTree::Dict>(node.value)) node.value = ParameterTree::Dict{};
    insert(std::get<ParameterTree::Dict>(node.value)[parts[i]], parts, i + 1, a);
  }
}

}  // namespace

ParameterMap ParameterTree::flatten() const {
  ParameterMap out;
  flattenInto(*this, "", out);
  return out;
}

ParameterTree ParameterTree::unflatten(const ParameterMap& flat) {
  ParameterTree root;
  root.value = Dict{};
  for (const auto& [key, a] : flat) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = key.find('.', start)) != std::string::npos; start = dot + 1) parts.push_back(key.substr(start, dot - start));
    parts.push_back(key.substr(start));
    insert(root, parts, 0, a);
  }
  return root;
}

void Module::registerParameter(std::string key, Array* slot, Init init) { params_.push_back({std::move(key), slot, nullptr, init}); }
void Module::registerParameter(std::string key, std::optional<Array>* slot, Init init) {
  params_.push_back({std::move(key), nullptr, slot, init});
}

void Module::registerParametersOf(Module& other) { params_.insert(params_.end(), other.params_.begin(), other.params_.end()); }

void Module::throwWrongType(const std::string& type) { fail("A module of type " + type + " does not fit this slot."); }

bool Module::updateMissing(const std::string&) { return false; }

std::vector<std::string> Module::parameterKeys() const {
  std::vector<std::string> keys;
  for (const auto& p : params_)
    if (p.array || p.optional->has_value()) keys.push_back(p.key);
  return keys;
}

void Module::collect(const std::string& prefix, bool trainableOnly, ParameterMap& out) const {
  for (const auto& p : params_) {
    if (trainableOnly && frozen_.count(p.key)) continue;
    if (p.array) out[prefix + p.key] = *p.array;
    else if (p.optional->has_value()) out[prefix + p.key] = **p.optional;
  }
  for (const auto& c : children_) {
    auto mods = c.get();
    for (size_t i = 0; i < mods.size(); ++i) {
      if (!mods[i]) continue;
      std::string p = prefix + c.key + "." + (c.isList ? std::to_string(i) + "." : "");
      mods[i]->collect(p, trainableOnly, out);
    }
  }
}

ParameterMap Module::flattenedParameters() const {
  ParameterMap out;
  collect("", false, out);
  return out;
}
ParameterMap Module::trainableParameters() const {
  ParameterMap out;
  collect("", true, out);
  return out;
}
ParameterTree Module::parameters() const { return ParameterTree::unflatten(flattenedParameters()); }

void Module::namedModules(const std::string& prefix, std::vector<std::pair<std::string, std::shared_ptr<Module>>>& out) {
  out.emplace_back(prefix, shared_from_this());
  for (const auto& c : children_) {
    auto mods = c.get();
    for (size_t i = 0; i < mods.size(); ++i) {
      if (!mods[i]) continue;
      std::string p = prefix;
      if (!p.empty()) p.push_back('.');
      p.append(c.key);
      if (c.isList) {
        p.push_back('.');
        p.append(std::to_string(i));
      }
      mods[i]->namedModules(p, out);
    }
  }
}

std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::namedModules() {
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> out;
  namedModules("", out);
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::leafModules() {
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> out;
  for (auto& [path, m] : namedModules()) {
    bool leaf = true;
    for (const auto& c : m->children_)
      for (const auto& child : c.get())
        if (child) leaf = false;
    if (leaf) out.emplace_back(path, m);
  }
  return out;
}

std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::children() {
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> out;
  for (const auto& c : children_) {
    auto mods = c.get();
    for (size_t i = 0; i < mods.size(); ++i)
      if (mods[i]) out.emplace_back(c.isList ? c.key + "." + std::to_string(i) : c.key, mods[i]);
  }
  return out;
}

void Module::update(const ParameterMap& parameters, Verify verify) {
  // Index every parameter slot of the tree by its dotted key.
  struct Target {
    Module* owner;
    ParamSlot* slot;
  };
  std::map<std::string, Target> targets;
  for (auto& [path, m] : namedModules()) {
    const std::string prefix = path.empty() ? "" : path + ".";
    for (auto& p : m->params_) targets[prefix + p.key] = {m.get(), &p};
  }
  std::vector<std::string> unused, mismatched, missing;
  for (const auto& [key, value] : parameters) {
    auto it = targets.find(key);
    if (it == targets.end()) {
      unused.push_back(key);
      continue;
    }
    const ParamSlot& s = *it->second.slot;
    const Array* current = s.array ? s.array : (s.optional->has_value() ? &**s.optional : nullptr);
    if (has(verify, Verify::kShapeMismatch) && current && current->shape() != value.shape())
      mismatched.push_back(key + " (expected " + toString(current->shape()) + ", got " + toString(value.shape()) + ")");
  }
  if (has(verify, Verify::kNoUnusedKeys) && !unused.empty())
    fail("Received parameters not in the model: " + join(unused) + ".");
  if (!mismatched.empty()) fail("Mismatched parameter shapes: " + join(mismatched) + ".");
  if (has(verify, Verify::kAllModelKeysSet)) {
    for (auto& [key, t] : targets) {
      if (parameters.count(key)) continue;
      const bool present = t.slot->array || t.slot->optional->has_value();
      if (!present) continue;  // an absent optional parameter needs no value
      const std::string local = t.slot->key;
      if (!t.owner->updateMissing(local)) missing.push_back(key);
    }
    if (!missing.empty()) fail("Missing parameters: " + join(missing) + ".");
  }
  for (const auto& [key, value] : parameters) {
    auto it = targets.find(key);
    if (it == targets.end()) continue;
    ParamSlot& s = *it->second.slot;
    if (s.array) *s.array = value;
    else *s.optional = value;
  }
}

void Module::updateModules(const std::map<std::string, std::shared_ptr<Module>>& byPath) {
  for (const auto& [path, replacement] : byPath) {
    const size_t dot = path.rfind('.');
    std::string parentPath = dot == std::string::npos ? "" : path.substr(0, dot);
    std::string last = dot == std::string::npos ? path : path.substr(dot + 1);
    // A list element's path ends in its index: the slot is the list's key before it.
    Module* parent = nullptr;
    size_t index = 0;
    std::string key = last;
    auto all = namedModules();
    auto findModule = [&](const std::string& p) -> Module* {
      for (auto& [q, m] : all)
        if (q == p) return m.get();
      return nullptr;
    };
    if (isIndex(last)) {
      const size_t dot2 = parentPath.rfind('.');
      key = dot2 == std::string::npos ? parentPath : parentPath.substr(dot2 + 1);
      parent = findModule(dot2 == std::string::npos ? "" : parentPath.substr(0, dot2));
      index = std::stoul(last);
    } else {
      parent = findModule(parentPath);
    }
    if (!parent) fail("No module at path '" + path + "'.");
    bool done = false;
    for (auto& c : parent->children_) {
      if (c.key != key) continue;
      if (c.isList != isIndex(last) || (c.isList && index >= c.get().size())) break;
      c.set(index, replacement);
      done = true;
      break;
    }
    if (!done) fail("No module at path '" + path + "'.");
  }
}

void Module::freeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  std::vector<std::string> local = keys ? *keys : parameterKeys();
  for (const auto& k : local) {
    bool known = false;
    for (const auto& p : params_) known |= p.key == k;
    if (!known && strict) fail("Module " + typeName() + " has no parameter '" + k + "' to freeze.");
    if (known) frozen_.insert(k);
  }
  if (recursive)
    for (auto& [path, child] : children()) child->freeze(true, keys, false);
}

void Module::unfreeze(bool recursive, const std::optional<std::vector<std::string>>& keys, bool strict) {
  std::vector<std::string> local = keys ? *keys : parameterKeys();
  for (const auto& k : local) {
    bool known = false;
    for (const auto& p : params_) known |= p.key == k;
    if (!known && strict) fail("Module " + typeName() + " has no parameter '" + k + "' to unfreeze.");
    frozen_.erase(k);
  }
  if (recursive)
    for (auto& [path, child] : children()) child->unfreeze(true, keys, false);
}

void Module::train(bool mode) {
  for (auto& [path, m] : namedModules()) m->training_ = mode;
}

void materialize(Module& module, uint64_t seed) {
  uint64_t n = 0;
  for (auto& [path, m] : module.namedModules()) {
    for (auto& p : m->params_) {
      Array* a = p.array ? p.array : (p.optional->has_value() ? &**p.optional : nullptr);
      if (!a || a->isAllocated()) continue;
      switch (p.init.kind) {
        case Init::kZeros: *a = zeros(a->shape(), a->dtype()); break;
        case Init::kOnes: *a = ones(a->shape(), a->dtype()); break;
        case Init::kUniform:
          *a = random::uniform(Array(-p.init.scale), Array(p.init.scale), a->shape(), a->dtype(), random::key(seed * 1000003 + ++n));
          break;
      }
    }
  }
}

}  // namespace mlx::nn
