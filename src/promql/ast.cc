/*
 * Names operators and types for printing, holds the table of functions, and copies and walks
 * expression trees. The table is built on first use and sorted by name; GetFunction searches it
 * and AllFunctions lists it, both handing out pointers into the same storage. Nodes own their
 * children, so a clone copies the whole subtree. Walk and Inspect, const or not, share one
 * recursive template that asks CollectChildren for the nodes to visit next, so a new node kind
 * needs its case there.
 */
#include "promql/ast.h"

#include <algorithm>
#include <array>

#include "promql/printer.h"

namespace tarnix::promql {

std::string_view ValueTypeName(ValueType type) {
  switch (type) {
    case ValueType::kNone:
      return "none";
    case ValueType::kVector:
      return "vector";
    case ValueType::kScalar:
      return "scalar";
    case ValueType::kMatrix:
      return "matrix";
    case ValueType::kString:
      return "string";
  }
  // Reached only for a value outside the enum; with no default case above, a compiler can warn
  // when a new enumerator has no name here.
  return "none";
}

std::string_view DocumentedType(ValueType type) {
  switch (type) {
    case ValueType::kVector:
      return "instant vector";
    case ValueType::kMatrix:
      return "range vector";
    default:
      return ValueTypeName(type);
  }
}

std::string_view BinaryOpString(BinaryOp op) {
  switch (op) {
    case BinaryOp::kAdd:
      return "+";
    case BinaryOp::kSub:
      return "-";
    case BinaryOp::kMul:
      return "*";
    case BinaryOp::kDiv:
      return "/";
    case BinaryOp::kMod:
      return "%";
    case BinaryOp::kPow:
      return "^";
    case BinaryOp::kAtan2:
      return "atan2";
    case BinaryOp::kEql:
      return "==";
    case BinaryOp::kNeq:
      return "!=";
    case BinaryOp::kGtr:
      return ">";
    case BinaryOp::kLss:
      return "<";
    case BinaryOp::kGte:
      return ">=";
    case BinaryOp::kLte:
      return "<=";
    case BinaryOp::kAnd:
      return "and";
    case BinaryOp::kOr:
      return "or";
    case BinaryOp::kUnless:
      return "unless";
  }
  return "?";
}

bool IsComparisonOperator(BinaryOp op) {
  switch (op) {
    case BinaryOp::kEql:
    case BinaryOp::kNeq:
    case BinaryOp::kGtr:
    case BinaryOp::kLss:
    case BinaryOp::kGte:
    case BinaryOp::kLte:
      return true;
    default:
      return false;
  }
}

bool IsSetOperator(BinaryOp op) {
  return op == BinaryOp::kAnd || op == BinaryOp::kOr || op == BinaryOp::kUnless;
}

std::string_view AggregateOpString(AggregateOp op) {
  switch (op) {
    case AggregateOp::kSum:
      return "sum";
    case AggregateOp::kAvg:
      return "avg";
    case AggregateOp::kCount:
      return "count";
    case AggregateOp::kMin:
      return "min";
    case AggregateOp::kMax:
      return "max";
    case AggregateOp::kGroup:
      return "group";
    case AggregateOp::kStddev:
      return "stddev";
    case AggregateOp::kStdvar:
      return "stdvar";
    case AggregateOp::kTopk:
      return "topk";
    case AggregateOp::kBottomk:
      return "bottomk";
    case AggregateOp::kCountValues:
      return "count_values";
    case AggregateOp::kQuantile:
      return "quantile";
    case AggregateOp::kLimitk:
      return "limitk";
    case AggregateOp::kLimitRatio:
      return "limit_ratio";
  }
  return "?";
}

// An aggregation missing from this list counts as taking no parameter.
bool AggregateOpHasParam(AggregateOp op) {
  return op == AggregateOp::kTopk || op == AggregateOp::kBottomk ||
         op == AggregateOp::kCountValues || op == AggregateOp::kQuantile ||
         op == AggregateOp::kLimitk || op == AggregateOp::kLimitRatio;
}

// ---- function table --------------------------------------------------------------------------

namespace {

constexpr ValueType V = ValueType::kVector;
constexpr ValueType M = ValueType::kMatrix;
constexpr ValueType S = ValueType::kScalar;
constexpr ValueType Str = ValueType::kString;

// C++ runs the initialiser once even when several threads race to the first call. The vector is
// const and never resized afterwards, so pointers to its elements, such as Call::func, stay valid.
const std::vector<Function>& FunctionTable() {
  static const std::vector<Function> table = [] {
    // Columns: name, argument types, variadic, return type, newer, older; the last two default to
    // false. With variadic 1 the last argument may be left out: round takes one or two arguments,
    // hour none or one. With -1 the last type repeats, so label_join can take more strings than
    // the three listed.
    std::vector<Function> t = {
        {"abs", {V}, 0, V},
        {"absent", {V}, 0, V},
        {"absent_over_time", {M}, 0, V},
        {"acos", {V}, 0, V},
        {"acosh", {V}, 0, V},
        {"asin", {V}, 0, V},
        {"asinh", {V}, 0, V},
        {"atan", {V}, 0, V},
        {"atanh", {V}, 0, V},
        {"avg_over_time", {M}, 0, V},
        {"ceil", {V}, 0, V},
        {"changes", {M}, 0, V},
        {"clamp", {V, S, S}, 0, V},
        {"clamp_max", {V, S}, 0, V},
        {"clamp_min", {V, S}, 0, V},
        {"cos", {V}, 0, V},
        {"cosh", {V}, 0, V},
        {"count_over_time", {M}, 0, V},
        {"days_in_month", {V}, 1, V},
        {"day_of_month", {V}, 1, V},
        {"day_of_week", {V}, 1, V},
        {"day_of_year", {V}, 1, V},
        {"deg", {V}, 0, V},
        {"delta", {M}, 0, V},
        {"deriv", {M}, 0, V},
        {"exp", {V}, 0, V},
        {"floor", {V}, 0, V},
        {"histogram_count", {V}, 0, V},
        {"histogram_fraction", {S, S, V}, 0, V},
        {"histogram_quantile", {S, V}, 0, V},
        {"histogram_sum", {V}, 0, V},
        {"holt_winters", {M, S, S}, 0, V, false, true},
        {"hour", {V}, 1, V},
        {"idelta", {M}, 0, V},
        {"increase", {M}, 0, V},
        {"irate", {M}, 0, V},
        {"label_join", {V, Str, Str, Str}, -1, V},
        {"label_replace", {V, Str, Str, Str, Str}, 0, V},
        {"last_over_time", {M}, 0, V},
        {"ln", {V}, 0, V},
        {"log10", {V}, 0, V},
        {"log2", {V}, 0, V},
        {"max_over_time", {M}, 0, V},
        {"min_over_time", {M}, 0, V},
        {"minute", {V}, 1, V},
        {"month", {V}, 1, V},
        {"pi", {}, 0, S},
        {"predict_linear", {M, S}, 0, V},
        {"present_over_time", {M}, 0, V},
        {"quantile_over_time", {S, M}, 0, V},
        {"rad", {V}, 0, V},
        {"rate", {M}, 0, V},
        {"resets", {M}, 0, V},
        {"round", {V, S}, 1, V},
        {"scalar", {V}, 0, S},
        {"sgn", {V}, 0, V},
        {"sin", {V}, 0, V},
        {"sinh", {V}, 0, V},
        {"sort", {V}, 0, V},
        {"sort_desc", {V}, 0, V},
        {"sqrt", {V}, 0, V},
        {"stddev_over_time", {M}, 0, V},
        {"stdvar_over_time", {M}, 0, V},
        {"sum_over_time", {M}, 0, V},
        {"tan", {V}, 0, V},
        {"tanh", {V}, 0, V},
        {"time", {}, 0, S},
        {"timestamp", {V}, 0, V},
        {"vector", {S}, 0, V},
        {"year", {V}, 1, V},
        // Added by later Prometheus versions (several of them experimental there).
        {"double_exponential_smoothing", {M, S, S}, 0, V, true},
        {"first_over_time", {M}, 0, V, true},
        {"histogram_avg", {V}, 0, V, true},
        {"histogram_stddev", {V}, 0, V, true},
        {"histogram_stdvar", {V}, 0, V, true},
        {"info", {V, V}, 1, V, true},
        {"mad_over_time", {M}, 0, V, true},
        {"sort_by_label", {V, Str}, -1, V, true},
        {"sort_by_label_desc", {V, Str}, -1, V, true},
        {"ts_of_first_over_time", {M}, 0, V, true},
        {"ts_of_last_over_time", {M}, 0, V, true},
        {"ts_of_max_over_time", {M}, 0, V, true},
        {"ts_of_min_over_time", {M}, 0, V, true},
    };
    // The rows are not in name order, since a second group follows "year", and the binary search
    // in GetFunction needs them sorted.
    std::sort(t.begin(), t.end(),
              [](const Function& a, const Function& b) { return a.name < b.name; });
    return t;
  }();
  return table;
}

}  // namespace

const Function* GetFunction(std::string_view name) {
  const auto& t = FunctionTable();
  auto it = std::lower_bound(t.begin(), t.end(), name,
                             [](const Function& f, std::string_view n) { return f.name < n; });
  // lower_bound yields the first name not below the one asked for, which may be another function:
  // "rat" stops at "rate". A name past the last one gives end(), which must be tested before it is
  // dereferenced.
  if (it == t.end() || it->name != name) return nullptr;
  return &*it;
}

// The pointers are the ones GetFunction returns, so entries can be compared by address. The span
// stays valid because the vector behind it is static.
std::span<const Function* const> AllFunctions() {
  static const std::vector<const Function*> all = [] {
    std::vector<const Function*> v;
    for (const Function& f : FunctionTable()) v.push_back(&f);
    return v;
  }();
  return all;
}

// ---- nodes -----------------------------------------------------------------------------------

std::string Expr::String() const { return Print(*this); }

// Scalar only when both sides are, as in 1 + 2; up * 2 is a vector. Both operands must be set
// before the call, whereas Clone accepts null ones.
ValueType BinaryExpr::Type() const {
  if (lhs->Type() == ValueType::kScalar && rhs->Type() == ValueType::kScalar) {
    return ValueType::kScalar;
  }
  return ValueType::kVector;
}

namespace {
// Lets a partly built tree be copied: a missing child stays missing instead of being dereferenced.
ExprPtr CloneOrNull(const ExprPtr& e) { return e ? e->Clone() : nullptr; }
}  // namespace

// These three leaf nodes own no child, so their copy constructors do the whole job, kind and
// pos_range included, and a field added to them is copied without a change here.
ExprPtr NumberLiteral::Clone() const { return std::make_unique<NumberLiteral>(*this); }
ExprPtr StringLiteral::Clone() const { return std::make_unique<StringLiteral>(*this); }
ExprPtr VectorSelector::Clone() const { return std::make_unique<VectorSelector>(*this); }

// Nodes that hold children in unique_ptr cannot be copied by constructor, so this and the Clone
// methods below copy field by field. A new field must be added by hand, or the copy keeps its
// default value.
ExprPtr MatrixSelector::Clone() const {
  auto c = std::make_unique<MatrixSelector>();
  c->pos_range = pos_range;
  c->range = range;
  if (vector_selector) {
    // Copied directly because Clone() returns an ExprPtr, which does not convert to the
    // unique_ptr<VectorSelector> needed here.
    c->vector_selector = std::make_unique<VectorSelector>(*vector_selector);
  }
  return c;
}

ExprPtr SubqueryExpr::Clone() const {
  auto c = std::make_unique<SubqueryExpr>();
  c->pos_range = pos_range;
  c->expr = CloneOrNull(expr);
  c->range = range;
  c->step = step;
  c->original_offset = original_offset;
  c->timestamp = timestamp;
  c->start_or_end = start_or_end;
  return c;
}

ExprPtr ParenExpr::Clone() const {
  auto c = std::make_unique<ParenExpr>();
  c->pos_range = pos_range;
  c->expr = CloneOrNull(expr);
  return c;
}

ExprPtr UnaryExpr::Clone() const {
  auto c = std::make_unique<UnaryExpr>();
  c->pos_range = pos_range;
  c->op = op;
  c->expr = CloneOrNull(expr);
  return c;
}

ExprPtr BinaryExpr::Clone() const {
  auto c = std::make_unique<BinaryExpr>();
  c->pos_range = pos_range;
  c->op = op;
  c->lhs = CloneOrNull(lhs);
  c->rhs = CloneOrNull(rhs);
  c->vector_matching = vector_matching;
  c->return_bool = return_bool;
  return c;
}

ExprPtr AggregateExpr::Clone() const {
  auto c = std::make_unique<AggregateExpr>();
  c->pos_range = pos_range;
  c->op = op;
  c->expr = CloneOrNull(expr);
  c->param = CloneOrNull(param);
  c->grouping = grouping;
  c->without = without;
  return c;
}

ExprPtr Call::Clone() const {
  auto c = std::make_unique<Call>();
  c->pos_range = pos_range;
  // The pointer is shared: it refers to an entry of the static function table, which the tree does
  // not own.
  c->func = func;
  c->args.reserve(args.size());
  for (const auto& a : args) c->args.push_back(CloneOrNull(a));
  return c;
}

// ---- walking ---------------------------------------------------------------------------------

namespace {

// E is Expr or const Expr, and conditional_t picks the concrete type with the same constness, so
// one body serves both. The casts rely on kind() matching the real type, which each node's
// constructor fixes.
template <class E, class Out>
void CollectChildren(E& node, Out& out) {
  // Generic because a range selector holds a unique_ptr<VectorSelector> and the other nodes an
  // ExprPtr. Null children are skipped, so a caller cannot rely on fixed positions in the list.
  auto add = [&](auto& p) {
    if (p) out.push_back(p.get());
  };
  switch (node.kind()) {
    case Expr::Kind::kNumberLiteral:
    case Expr::Kind::kStringLiteral:
    case Expr::Kind::kVectorSelector:
      break;
    case Expr::Kind::kMatrixSelector:
      add(static_cast<
              std::conditional_t<std::is_const_v<E>, const MatrixSelector, MatrixSelector>&>(node)
              .vector_selector);
      break;
    case Expr::Kind::kSubqueryExpr:
      add(static_cast<std::conditional_t<std::is_const_v<E>, const SubqueryExpr, SubqueryExpr>&>(
              node)
              .expr);
      break;
    case Expr::Kind::kParenExpr:
      add(static_cast<std::conditional_t<std::is_const_v<E>, const ParenExpr, ParenExpr>&>(node)
              .expr);
      break;
    case Expr::Kind::kUnaryExpr:
      add(static_cast<std::conditional_t<std::is_const_v<E>, const UnaryExpr, UnaryExpr>&>(node)
              .expr);
      break;
    case Expr::Kind::kBinaryExpr: {
      auto& b =
          static_cast<std::conditional_t<std::is_const_v<E>, const BinaryExpr, BinaryExpr>&>(node);
      add(b.lhs);
      add(b.rhs);
      break;
    }
    case Expr::Kind::kAggregateExpr: {
      auto& a =
          static_cast<std::conditional_t<std::is_const_v<E>, const AggregateExpr, AggregateExpr>&>(
              node);
      // The parameter goes first to match the text: topk(5, up) gives 5, then up.
      add(a.param);
      add(a.expr);
      break;
    }
    case Expr::Kind::kCall: {
      auto& c = static_cast<std::conditional_t<std::is_const_v<E>, const Call, Call>&>(node);
      for (auto& a : c.args) add(a);
      break;
    }
  }
}

// For sum(rate(x[5m])) the callback sees the aggregation with an empty path, the call with one
// ancestor, the range selector with two and x with three. The span views the shared path vector,
// which later pushes may reallocate, so a callback must not keep it.
template <class E, class Fn>
base::Error WalkImpl(E& node, const Fn& fn, std::vector<E*>& path) {
  if (base::Error err = fn(node, std::span<E* const>(path.data(), path.size())); !err.ok())
    return err;
  // Collected after the callback, so children it has just replaced are the ones visited. From here
  // on these plain pointers are in use, and a callback must not destroy this node's children, for
  // instance by replacing a visited node through its parent.
  std::vector<E*> children;
  CollectChildren(node, children);
  if (children.empty()) return {};
  path.push_back(&node);
  for (E* child : children) {
    // On an error the path is not popped; the walk ends and the caller that owns the path drops
    // it.
    if (base::Error err = WalkImpl(*child, fn, path); !err.ok()) return err;
  }
  path.pop_back();
  return {};
}

}  // namespace

std::vector<Expr*> Children(Expr& node) {
  std::vector<Expr*> out;
  CollectChildren(node, out);
  return out;
}

std::vector<const Expr*> Children(const Expr& node) {
  std::vector<const Expr*> out;
  CollectChildren(node, out);
  return out;
}

base::Error Walk(Expr& root, const WalkFn& fn) {
  std::vector<Expr*> path;
  return WalkImpl(root, fn, path);
}

base::Error Walk(const Expr& root, const ConstWalkFn& fn) {
  std::vector<const Expr*> path;
  return WalkImpl(root, fn, path);
}

// Wraps the callback in one that reports success each time, so the walk cannot stop early and its
// result can be dropped.
void Inspect(Expr& root, const InspectFn& fn) {
  std::vector<Expr*> path;
  (void)WalkImpl(
      root,
      [&](Expr& n, std::span<Expr* const> p) -> base::Error {
        fn(n, p);
        return {};
      },
      path);
}

void Inspect(const Expr& root, const ConstInspectFn& fn) {
  std::vector<const Expr*> path;
  (void)WalkImpl(
      root,
      [&](const Expr& n, std::span<const Expr* const> p) -> base::Error {
        fn(n, p);
        return {};
      },
      path);
}

}  // namespace tarnix::promql
