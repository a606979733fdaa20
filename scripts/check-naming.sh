#!/usr/bin/env bash
# Fails when a parameter in the program's code (sync/, bench/, fuzz/) breaks
# the naming rule: lower_case, like locals, a trailing underscore allowed
# where the plain name is the member the parameter sets. .clang-tidy states
# the same rule for editors and for clang-tidy.
#
# The parameters of every definition, declaration and lambda are listed by
# universal-ctags, which reads each file as it stands without compiling it:
# the whole tree takes a second where a clang-tidy pass took the time of a
# build. Unnamed parameters are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."

CTAGS=$(command -v ctags-universal || command -v ctags || true)
if [ -z "$CTAGS" ] || ! "$CTAGS" --version 2>/dev/null | grep -q "Universal Ctags"; then
  echo "check-naming: universal-ctags is needed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

# "<file>:<line>: parameter '<name>'" for each parameter under the given
# folders that breaks the rule.
offenders() {
  "$CTAGS" -o - -R --languages=C++ --langmap=C++:.cc.h --kinds-C++=zp --fields=+nK \
    --extras=-q "$@" |
    awk -F'\t' '
      $4 != "parameter" { next }
      $1 ~ /^__anon/ { next }
      $1 ~ /^[a-z][a-z0-9_]*$/ { next }
      {
        line = ""; type = ""; owner = ""
        for (i = 5; i <= NF; i++) {
          if ($i ~ /^line:/) line = substr($i, 6)
          if ($i ~ /^typeref:/) type = $i
          if ($i ~ /^(function|prototype):/) { owner = $i; sub(/^.*[:]/, "", owner) }
        }
        # An unnamed parameter of a qualified type (A::B) comes out as a
        # parameter named B of type "A::".
        if (type ~ /::$/) next
        # A macro called outside a function reads as a declaration of it.
        if (owner ~ /^[A-Z][A-Z0-9_]*$/) next
        print $2 ":" line ": parameter '\''" $1 "'\'' is not lower_case"
      }' |
    sort -u
}

# The check must catch planted parameters of each kind of declaration and
# pass the allowed forms; a ctags that stopped listing parameters would pass
# everything.
planted=$(mktemp -d)
trap 'rm -rf "$planted"' EXIT
cat >"$planted/planted.h" <<'EOF'
#pragma once
class Planted {
public:
    explicit Planted(int ctorName) : value_(ctorName) {}
    void Set(int declaredName, int good_name, int value_);
    virtual int Pure(const char* pureName) = 0;
    template <typename T>
    void Each(T templateName);
private:
    int value_;
};
int Free(int freeName, int, int another_one);
struct Outer { enum Kind { kOne }; };
void Unnamed(Outer::Kind, Outer::Kind /*commented*/, const Outer::Kind&);
void Qualified(Outer::Kind qualifiedName);
struct Case { int n; };
INSTANTIATE_CASES(All, Values(Outer::kOne, Case{1}, Case{2}));
EOF
cat >"$planted/planted.cc" <<'EOF'
#include "planted.h"
void Planted::Set(int definedName, int good_name, int value_) {
    auto lambda = [](int lambdaName) { return lambdaName; };
    value_ = lambda(definedName) + good_name;
}
EOF
expected="ctorName declaredName definedName freeName lambdaName pureName qualifiedName templateName"
found=$(offenders "$planted" | sed "s/.*parameter '\([^']*\)'.*/\1/" | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$found" != "$expected" ]; then
  echo "check-naming: the check no longer finds the planted parameters" >&2
  echo "  expected: $expected" >&2
  echo "  found:    $found" >&2
  exit 1
fi

report=$(offenders sync bench fuzz)
if [ -n "$report" ]; then
  echo "$report"
  echo "check-naming: parameters that break the naming rule (lower_case, a trailing underscore allowed)" >&2
  exit 1
fi
echo "check-naming: every parameter follows the naming rule"
