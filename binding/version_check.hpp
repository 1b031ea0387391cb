#pragma once

namespace pelorn::binding {

// True when the interpreter's version string belongs to the release series the module was
// built for: "3.12.4" matches "3.12", while "3.120" and "3.11.9" do not.
bool python_version_matches(const char* compiled, const char* runtime);

}  // namespace pelorn::binding
