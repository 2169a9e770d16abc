// The PromQL syntax tree: the expression nodes the parser builds, the table of functions, and
// the walker over a tree. A tree is a plain value owned through std::unique_ptr<Expr>; nodes own
// their children. Reading one tree from several threads at once is safe; changing a tree needs
// exclusive access. Expr::String() prints the canonical PromQL text (see printer.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "promql/matcher.h"

namespace tarnix::promql {

// The type an expression evaluates to.
enum class ValueType { kNone, kVector, kScalar, kMatrix, kString };

// "none", "vector", "scalar", "matrix" or "string".
std::string_view ValueTypeName(ValueType type);
// The name the documentation uses: "instant vector", "range vector", "scalar", "string", "none".
std::string_view DocumentedType(ValueType type);

// Byte offsets [start, end) of a node in the parsed text (zero for nodes built in code).
struct PositionRange {
  int start = 0;
  int end = 0;
};

enum class BinaryOp {
  kAdd,     // +
  kSub,     // -
  kMul,     // *
  kDiv,     // /
  kMod,     // %
  kPow,     // ^
  kAtan2,   // atan2
  kEql,     // ==
  kNeq,     // !=
  kGtr,     // >
  kLss,     // <
  kGte,     // >=
  kLte,     // <=
  kAnd,     // and
  kOr,      // or
  kUnless,  // unless
};
std::string_view BinaryOpString(BinaryOp op);
bool IsComparisonOperator(BinaryOp op);
bool IsSetOperator(BinaryOp op);

enum class AggregateOp {
  kSum,
  kAvg,
  kCount,
  kMin,
  kMax,
  kGroup,
  kStddev,
  kStdvar,
  kTopk,
  kBottomk,
  kCountValues,
  kQuantile,
  kLimitk,      // Prometheus 3
  kLimitRatio,  // Prometheus 3
};
// The lower-case keyword: "sum", "count_values", ...
std::string_view AggregateOpString(AggregateOp op);
// topk, bottomk, quantile, count_values, limitk and limit_ratio take a parameter before the
// expression.
bool AggregateOpHasParam(AggregateOp op);

enum class UnaryOp { kAdd, kSub };

// The @ start() / @ end() forms of the @ modifier.
enum class StartOrEnd { kNone, kStart, kEnd };

// Cardinality of a binary operation between two instant vectors.
enum class VectorMatchCardinality { kOneToOne, kManyToOne, kOneToMany, kManyToMany };

// A function of the function table.
struct Function {
  std::string_view name;
  std::vector<ValueType> arg_types;
  // 0: exactly arg_types.size() arguments; n > 0: the last type may occur up to n times in
  // total (or be left out); -1: the last type may repeat without limit.
  int variadic = 0;
  ValueType return_type = ValueType::kVector;
  // Not known to Prometheus 2.42 (accepted there only when the parse options ask for it).
  bool newer = false;
  // Known only to servers older than Prometheus 3 (accepted by every dialect).
  bool older = false;
};

// The function of that name (case-sensitive), or nullptr.
const Function* GetFunction(std::string_view name);
// Every function of the table, in name order.
std::span<const Function* const> AllFunctions();

class Expr;
using ExprPtr = std::unique_ptr<Expr>;

// Base of every expression node. The concrete type is given by kind(); As<T>() casts.
class Expr {
 public:
  enum class Kind : uint8_t {
    kNumberLiteral,
    kStringLiteral,
    kVectorSelector,
    kMatrixSelector,
    kSubqueryExpr,
    kParenExpr,
    kUnaryExpr,
    kBinaryExpr,
    kAggregateExpr,
    kCall,
  };

  virtual ~Expr() = default;
  Expr& operator=(const Expr&) = delete;

  Kind kind() const { return kind_; }
  // The type the expression evaluates to.
  virtual ValueType Type() const = 0;
  // A deep copy.
  virtual ExprPtr Clone() const = 0;
  // The canonical PromQL text, as Prometheus prints it.
  std::string String() const;

  template <class T>
  T* As() {
    return kind_ == T::kKind ? static_cast<T*>(this) : nullptr;
  }
  template <class T>
  const T* As() const {
    return kind_ == T::kKind ? static_cast<const T*>(this) : nullptr;
  }

  // Where the node was found in the parsed text.
  PositionRange pos_range;

 protected:
  explicit Expr(Kind kind) : kind_(kind) {}
  Expr(const Expr&) = default;

 private:
  Kind kind_;
};

struct NumberLiteral final : Expr {
  static constexpr Kind kKind = Kind::kNumberLiteral;
  explicit NumberLiteral(double v = 0) : Expr(kKind), value(v) {}
  ValueType Type() const override { return ValueType::kScalar; }
  ExprPtr Clone() const override;

  double value;
};

struct StringLiteral final : Expr {
  static constexpr Kind kKind = Kind::kStringLiteral;
  explicit StringLiteral(std::string v = "") : Expr(kKind), value(std::move(v)) {}
  ValueType Type() const override { return ValueType::kString; }
  ExprPtr Clone() const override;

  // The decoded value (escapes resolved).
  std::string value;
};

// An instant vector selector: `name{matchers} @ t offset d`.
struct VectorSelector final : Expr {
  static constexpr Kind kKind = Kind::kVectorSelector;
  VectorSelector() : Expr(kKind) {}
  ValueType Type() const override { return ValueType::kVector; }
  ExprPtr Clone() const override;

  // The metric name written before the braces ("" for the braces-only form).
  std::string name;
  // The matchers in the order written; when `name` is set the parser appends the matcher
  // __name__="<name>" last. The printer leaves out every __name__ = matcher equal to `name`.
  std::vector<LabelMatcher> label_matchers;
  // The offset modifier as written (negative for `offset -5m`; zero when absent).
  base::Duration original_offset{0};
  // The @ modifier's timestamp in milliseconds since the epoch.
  std::optional<int64_t> timestamp;
  StartOrEnd start_or_end = StartOrEnd::kNone;
};

// A range vector selector: `selector[range]`. Offset and @ belong to the inner selector.
struct MatrixSelector final : Expr {
  static constexpr Kind kKind = Kind::kMatrixSelector;
  MatrixSelector() : Expr(kKind) {}
  ValueType Type() const override { return ValueType::kMatrix; }
  ExprPtr Clone() const override;

  std::unique_ptr<VectorSelector> vector_selector;
  base::Duration range{0};
};

// `expr[range:step] @ t offset d`; step zero means the default resolution (`[30m:]`).
struct SubqueryExpr final : Expr {
  static constexpr Kind kKind = Kind::kSubqueryExpr;
  SubqueryExpr() : Expr(kKind) {}
  ValueType Type() const override { return ValueType::kMatrix; }
  ExprPtr Clone() const override;

  ExprPtr expr;
  base::Duration range{0};
  base::Duration step{0};
  base::Duration original_offset{0};
  std::optional<int64_t> timestamp;
  StartOrEnd start_or_end = StartOrEnd::kNone;
};

// Parentheses written in the text; they are kept and printed as written.
struct ParenExpr final : Expr {
  static constexpr Kind kKind = Kind::kParenExpr;
  ParenExpr() : Expr(kKind) {}
  ValueType Type() const override { return expr->Type(); }
  ExprPtr Clone() const override;

  ExprPtr expr;
};

// `-expr` or `+expr` on anything but a number literal (signs fold into number literals).
struct UnaryExpr final : Expr {
  static constexpr Kind kKind = Kind::kUnaryExpr;
  UnaryExpr() : Expr(kKind) {}
  ValueType Type() const override { return expr->Type(); }
  ExprPtr Clone() const override;

  UnaryOp op = UnaryOp::kSub;
  ExprPtr expr;
};

// How the elements of two instant vectors are paired.
struct VectorMatching {
  VectorMatchCardinality card = VectorMatchCardinality::kOneToOne;
  // The labels of on (...) or ignoring (...).
  std::vector<std::string> matching_labels;
  // on (...) rather than ignoring (...).
  bool on = false;
  // The labels of group_left (...) / group_right (...).
  std::vector<std::string> include;
};

struct BinaryExpr final : Expr {
  static constexpr Kind kKind = Kind::kBinaryExpr;
  BinaryExpr() : Expr(kKind) {}
  ValueType Type() const override;
  ExprPtr Clone() const override;

  BinaryOp op = BinaryOp::kAdd;
  ExprPtr lhs;
  ExprPtr rhs;
  // Present when both sides are instant vectors (the parser drops it otherwise).
  std::optional<VectorMatching> vector_matching;
  // The bool modifier of a comparison.
  bool return_bool = false;
};

// `op by (labels) (param, expr)`.
struct AggregateExpr final : Expr {
  static constexpr Kind kKind = Kind::kAggregateExpr;
  AggregateExpr() : Expr(kKind) {}
  ValueType Type() const override { return ValueType::kVector; }
  ExprPtr Clone() const override;

  AggregateOp op = AggregateOp::kSum;
  ExprPtr expr;
  // The parameter of topk, bottomk, quantile, count_values, limitk and limit_ratio (null
  // otherwise).
  ExprPtr param;
  // The labels of by (...) or without (...), in the order written.
  std::vector<std::string> grouping;
  bool without = false;
};

struct Call final : Expr {
  static constexpr Kind kKind = Kind::kCall;
  Call() : Expr(kKind) {}
  ValueType Type() const override { return func->return_type; }
  ExprPtr Clone() const override;

  const Function* func = nullptr;  // never null in a parsed tree
  std::vector<ExprPtr> args;
};

// The direct children of a node, in printing order (an aggregation's parameter comes before its
// expression; a range selector's child is its vector selector).
std::vector<Expr*> Children(Expr& node);
std::vector<const Expr*> Children(const Expr& node);

// The walker: calls `fn(node, path)` for `root` and then for every descendant, depth-first,
// parents before children; `path` holds the ancestors of the node, outermost first. When `fn`
// returns an error the walk stops and returns it.
using WalkFn = std::function<base::Error(Expr& node, std::span<Expr* const> path)>;
using ConstWalkFn = std::function<base::Error(const Expr& node, std::span<const Expr* const> path)>;
base::Error Walk(Expr& root, const WalkFn& fn);
base::Error Walk(const Expr& root, const ConstWalkFn& fn);

// Walk without errors: visits every node.
using InspectFn = std::function<void(Expr& node, std::span<Expr* const> path)>;
using ConstInspectFn = std::function<void(const Expr& node, std::span<const Expr* const> path)>;
void Inspect(Expr& root, const InspectFn& fn);
void Inspect(const Expr& root, const ConstInspectFn& fn);

}  // namespace tarnix::promql
