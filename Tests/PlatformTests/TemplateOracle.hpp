#pragma once
// Renders template cases with python3-jinja2 (Tests/Support/jinja_oracle.py, set up as the model
// hub's renderers are) in one python run, and checks ours against every answer.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/Templates/Template.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace platform::templates::testing {

struct OracleCase {
  std::string name;
  std::string source;
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
};

inline nlohmann::json renderWithJinja(const std::vector<OracleCase>& cases) {
  testsupport::ScratchDir dir("jinja-oracle");
  nlohmann::ordered_json input = nlohmann::ordered_json::array();
  for (const auto& c : cases) input.push_back({{"template", c.source}, {"context", c.context}});
  std::ofstream(dir / "cases.json") << input.dump();
  std::string output;
  const int status = testsupport::runToolCapture(
      {testsupport::kPython, (testsupport::sourceDir() / "Tests/Support/jinja_oracle.py").string(),
       (dir / "cases.json").string()},
      output);
  if (status != 0) return nullptr;
  return nlohmann::json::parse(output);
}

// Every case renders as jinja2 renders it: the same bytes, a raised error with the same message,
// or (where jinja2 fails otherwise) an error of ours too.
inline void expectSameAsJinja(const std::vector<OracleCase>& cases) {
  const nlohmann::json expected = renderWithJinja(cases);
  ASSERT_TRUE(expected.is_array()) << "python3-jinja2 did not run";
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const nlohmann::json& want = expected[i];
    try {
      const std::string ours = Template::parse(cases[i].source).render(cases[i].context);
      if (want.contains("text"))
        EXPECT_EQ(ours, want["text"].get<std::string>());
      else
        ADD_FAILURE() << "jinja2 failed (" << want.dump() << ") but we rendered: " << ours;
    } catch (const TemplateError& e) {
      if (want.contains("text")) {
        ADD_FAILURE() << "we failed (" << e.what() << ") where jinja2 rendered: " << want["text"].get<std::string>();
      } else if (want["error"] == "raised") {
        EXPECT_EQ(e.code(), TemplateErrc::raised) << e.what();
        EXPECT_EQ(std::string(e.what()), std::string(Message(TemplateErrc::raised)) + ": " + want["message"].get<std::string>());
      } else {
        EXPECT_NE(e.code(), TemplateErrc::raised) << e.what();
      }
    }
  }
}

}  // namespace platform::templates::testing
