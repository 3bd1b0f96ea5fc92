// Walks of the models whose requests keep a lane from their first bundle to
// their last (see random_models.h), described again: host layers whose items
// the shapes tell changing the number of items the bundles get, so that a
// bundle passing data on the card gets more chunks than the one before, or
// than a request may hold lanes (their results the checker works out by
// running the graph); a host layer that fails, for some inputs, between two
// bundles, so that a walk ends holding a lane; relocatable models handing
// out slots task by task flagged for BatchParam lists; and the model steady
// traffic calls (those two predicted item by item, walkResult).
#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "emu/card_program.h"
#include "support/model_desc_writer.h"
#include "support/random_models.h"
#include "support/random_models_detail.h"
#include "support/reloc_models.h"

namespace ketrovan::testing::randommodels {

using namespace detail;  // NOLINT: the generators' shared helpers

namespace {

// The bundles of the row a lane is kept over: the graph's, without a variant of one bundle.
size_t rowBundles(const ModelPlan& plan) { return plan.file.bundles.size() - (plan.loneHeight != 0 ? 1 : 0); }

bool keepsLanePerRequest(const ModelPlan& plan) {
  const bool passes = (plan.shows & kPassesData) != 0;
  const bool slotPerRequest = plan.relocatable && plan.slotted && rowBundles(plan) >= 2;
  return plan.graph && plan.batchRuns == 0 && !plan.drawsRuns && rowBundles(plan) >= 2 &&
         !plan.file.metadata.empty() && plan.damage.empty() && (passes || slotPerRequest) &&
         (plan.shows & (kBundleAgain | kHostBetween | kWidened | kFailsBetween)) == 0;
}

using modeldesc::Description;
using modeldesc::json;
using modeldesc::Names;
using modeldesc::Shape;

Shape itemsShape(const ModelPlan& plan, size_t items) {
  return {static_cast<int64_t>(items), plan.height, plan.width, static_cast<int64_t>(kChannel)};
}

// The plan's row of bundles from tensor from to tensor to, its layers and
// tensors named with suffix (a walk running the row twice names them apart).
void addRow(Description& whole, size_t bundles, const std::string& from, const std::string& to,
            const Shape& shape, const std::string& suffix) {
  static const char* const kLayers[] = {"first", "second", "third"};
  std::string in = from;
  for (size_t b = 0; b < bundles && b < std::size(kLayers); ++b) {
    const std::string out = b + 1 == bundles ? to : tensorName(b, bundles, false) + suffix;
    if (out != to) whole.shapes.emplace_back(out, shape);
    whole.layers.push_back(
        modeldesc::npuLayer(kLayers[b] + suffix, "DeepLearning", {in}, {out}, static_cast<int32_t>(b)));
    in = out;
  }
}

// The most items a walk gives one bundle.
constexpr int64_t kMostItems = 16;

std::string shapeText(const Shape& shape) {
  std::string text;
  for (const int64_t d : shape) text += fmt::format("{}{}", text.empty() ? "" : ",", d);
  return "[" + text + "]";
}

// The shape of a Tile's result: the repeats and the shape aligned at their
// ends, the shorter padded with leading 1s; the operand as it is where every
// repeat is 1.
Shape tiled(const Shape& shape, const Shape& repeats) {
  if (std::all_of(repeats.begin(), repeats.end(), [](int64_t r) { return r == 1; })) return shape;
  const size_t rank = std::max(shape.size(), repeats.size());
  Shape result(rank, 1);
  for (size_t d = 0; d < rank; ++d) {
    const int64_t size = d + shape.size() >= rank ? shape[d + shape.size() - rank] : 1;
    const int64_t repeat = d + repeats.size() >= rank ? repeats[d + repeats.size() - rank] : 1;
    result[d] = size * repeat;
  }
  return result;
}

// A walk drawn layer by layer: runs of the plan's row of bundles (and of its
// variant's bundle) on tensors of n items (n x height x width x 64, float32
// wherever a bundle takes them), between them host layers whose items the
// shapes tell, in the shapes that stress a count of them: Tile with repeats
// shorter than, as long as and longer than its operand's rank, all 1 or not;
// Concatenate on axis 0 or -4 adding items and on other negative axes not;
// element-wise layers broadcasting constants and operands of lower rank, or
// of more items; Cast, the comparisons, Where and Mod. Each item count is
// drawn first, mostly within the model's lanes and growing from one run of
// the row to the next.
class WalkDrawing {
 public:
  WalkDrawing(const ModelPlan& plan, Rng& rng) : mPlan(plan), mRng(rng), mRows(plan.height) {
    mWhole.inputs = {"x"};
    mWhole.shapes.emplace_back("x", items(1));
    mHeld.push_back({"x", 1});
  }

  // The walk's description, and what it does on one line.
  modeldesc::Description draw(std::string& text) {
    const auto lanes = static_cast<int64_t>(std::max<size_t>(walkLanes(mPlan), 1));
    const int64_t per = mPlan.multi ? 4 : 1;
    const int64_t within = std::min(lanes * per, kMostItems);
    const bool lone = mPlan.loneHeight != 0;
    const bool loneOnly = lone && mRng.chance(1, 4);
    const size_t runs = loneOnly ? 0 : mRng.pick(std::vector<size_t>{1, 2, 2, 3});
    // Now and then a run of more chunks than the lanes; the variant's bundle
    // (passing nothing) mostly so.
    const size_t beyond = within < kMostItems && mRng.chance(1, 5) ? mRng.below(runs) : runs;
    const size_t loneAt = lone && (loneOnly || mRng.chance(3, 4)) ? mRng.below(runs + 1) : runs + 1;
    std::string t = "x";
    int64_t n = 1;
    Held alone;  // the variant's bundle's result
    for (size_t r = 0; r <= runs; ++r) {
      if (r == loneAt) alone = lonePart(lanes);
      if (r == runs) break;
      const auto between = [&](int64_t low, int64_t high) { return static_cast<int64_t>(mRng.between(low, high)); };
      const int64_t most = std::min(within + 2 * per, kMostItems);
      int64_t target = r == beyond                                  ? between(within + 1, most)
                       : r == 0 || n >= within || mRng.chance(1, 4) ? between(1, within)
                                                                    : between(n + 1, within);
      if (r == 0 && target > 1 && mRng.chance(1, 2)) target = 1;
      // From the last result, or now and then from a tensor of fewer items.
      if (n > target || mRng.chance(1, 4)) std::tie(t, n) = heldUpTo(target);
      for (uint64_t k = mRng.below(3); k > 0; --k) t = keep(t, n);
      t = grow(t, n, target);
      n = target;
      if (mRng.chance(1, 3)) t = keep(t, n);
      t = row(t, n);
    }
    if (runs != 0 && mRng.chance(1, 4)) t = keep(t, n);
    // One output, as the last bundle has: the row's result, the variant's, or
    // both added where they broadcast.
    const int64_t k = alone.items;
    if (runs == 0) {
      t = alone.name;
    } else if (!alone.name.empty() && mPlan.height == 1 && (n == k || n == 1 || k == 1)) {
      t = host("Adding", {t, alone.name},
               {std::max(n, k), int64_t{mPlan.loneHeight}, int64_t{mPlan.width}, int64_t{kChannel}});
      mSteps.push_back("Adding the two");
    }
    mWhole.outputs = {t};
    for (const std::string& step : mSteps) text += (text.empty() ? "" : ", ") + step;
    return mWhole;
  }

 private:
  struct Held {
    std::string name;
    int64_t items = 0;
  };

  Shape items(int64_t n) const { return {n, mRows, int64_t{mPlan.width}, int64_t{kChannel}}; }

  // A host layer, named as its result (the walk keeps a host layer's result under its name).
  std::string host(const std::string& type, const Names& inputs, const Shape& shape,
                   const json& keys = json::object()) {
    const std::string name = fmt::format("h{}", mWhole.layers.size());
    json layer = modeldesc::hostLayer(name, type, inputs, {name}, shape);
    layer.update(keys);
    mWhole.shapes.emplace_back(name, shape);
    mWhole.layers.push_back(std::move(layer));
    return name;
  }

  // A constant of this shape, whole numbers in [low, high] of magnitude at
  // least least.
  json constant(const Shape& shape, int low, int high, int least = 0) {
    int64_t count = 1;
    for (const int64_t d : shape) count *= d;
    std::vector<double> values;
    for (int64_t i = 0; i < count; ++i) {
      int value = 0;
      do {
        value = low + static_cast<int>(mRng.below(static_cast<uint64_t>(high - low + 1)));
      } while (std::abs(value) < least);
      values.push_back(value);
    }
    return {{"constant", values}, {"constant_shape", shape}};
  }

  std::string inputConstant(const Shape& shape, int low, int high, int least = 0) {
    return host("InputConstant", {}, shape, constant(shape, low, high, least));
  }

  // Shapes that broadcast with n items and keep them: of lower rank (their
  // first dimension not the items'), or of rank 4 with one item or n.
  Shape keeping(int64_t n) {
    const int64_t h = mRows, w = mPlan.width, c = kChannel;
    return mRng.pick(std::vector<Shape>{{1}, {c}, {w, c}, {w, 1}, {h, w, c}, {h, 1, c}, {1, w, c}, {h, w, 1},
                                        {1, 1, 1, c}, {1, h, w, c}, {n, 1, 1, c}, {n, h, 1, 1}});
  }
  // Shapes that broadcast one item to k.
  Shape widening(int64_t k) {
    const int64_t h = mRows, w = mPlan.width, c = kChannel;
    return mRng.pick(std::vector<Shape>{{k, 1, 1, 1}, {k, 1, 1, c}, {k, 1, w, c}, {k, h, 1, 1}});
  }

  // An element-wise layer of t and a tensor (order drawn, but for Div).
  std::string binary(const std::string& t, const std::string& other, const Shape& shape) {
    const std::string type = mRng.pick(std::vector<std::string>{"Adding", "Sub", "Multiply", "Div"});
    const bool first = type == "Div" || mRng.chance(1, 2);
    return host(type, first ? Names{t, other} : Names{other, t}, shape);
  }

  // A layer of a constant of this shape (one that keeps t's items, or widens one to them).
  std::string withConstant(const std::string& t, const Shape& constantShape, const Shape& shape) {
    const std::string type =
        mRng.pick(std::vector<std::string>{"AddingConstant", "MultiplyConstant", "SubConstant", "DivConstant"});
    const bool divides = type == "DivConstant";
    const bool scales = divides || type == "MultiplyConstant";
    const int most = divides ? 4 : scales ? 3 : 20;
    json keys = constant(constantShape, -most, most, scales ? 1 : 0);
    keys["is_const_first"] = type == "SubConstant" && mRng.chance(1, 2);
    mSteps.push_back(fmt::format("{} {}", type, shapeText(constantShape)));
    return host(type, {t}, shape, keys);
  }

  // An element-wise layer of t and an InputConstant of this shape.
  std::string withInputConstant(const std::string& t, const Shape& of, const Shape& shape) {
    mSteps.push_back(fmt::format("an element-wise layer of an InputConstant {}", shapeText(of)));
    return binary(t, inputConstant(of, 1, 9), shape);
  }

  // A Mod of t by a constant of this shape, none of whose values is 0, 1 or -1.
  std::string modulo(const std::string& t, const Shape& by, const Shape& shape) {
    json keys = constant(by, -9, 9, 2);
    keys["fmod"] = mRng.chance(1, 2) ? 1 : 0;
    mSteps.push_back(fmt::format("Mod {}", shapeText(by)));
    return host("Mod", {t}, shape, keys);
  }

  // A comparison of t and a constant of this shape, then a Cast to float32
  // (after a Not, now and then) or a Where of t and another constant.
  std::string compared(const std::string& t, const Shape& constantShape, const Shape& shape) {
    mLively = false;
    const std::string type = mRng.pick(std::vector<std::string>{"Less", "Greater", "Equal"});
    json keys = constant(constantShape, -64, 64);
    keys["is_const_first"] = mRng.chance(1, 2);
    std::string c = host(type, {t}, shape, keys);
    if (mRng.chance(1, 3)) {
      if (mRng.chance(1, 2)) c = host("Not", {c}, shape);
      mSteps.push_back(fmt::format("{} {}, Cast float32", type, shapeText(constantShape)));
      return host("Cast", {c}, shape, {{"data_type", "float32"}});
    }
    // The constant in the second or the third place, t in the other.
    const bool second = mRng.chance(1, 2);
    const Shape other = keeping(shape.front());
    json where = constant(other, -100, 100, 1);
    where[second ? "is_const_second" : "is_const_third"] = true;
    mSteps.push_back(fmt::format("{} {}, Where {}", type, shapeText(constantShape), shapeText(other)));
    return host("Where", {c, t}, shape, where);
  }

  // A layer keeping t's n items.
  std::string keep(const std::string& t, int64_t n) {
    const Shape shape = items(n);
    switch (mRng.below(10)) {
      case 0: {
        const std::string type = mRng.chance(1, 2) ? "Relu" : "Abs";
        mSteps.push_back(type);
        return host(type, {t}, shape);
      }
      case 1:
      case 9: {
        // Repeats all 1 (the operand as it is), half of them longer than the rank.
        const Shape repeats(mRng.chance(1, 2) ? mRng.between(5, 6) : mRng.between(1, 4), 1);
        mSteps.push_back(fmt::format("Tile {}", shapeText(repeats)));
        return host("Tile", {t}, shape, {{"repeats", repeats}});
      }
      case 2: {
        const std::string type = mRng.pick(std::vector<std::string>{"float32", "int32", "int64", "float64", "int8"});
        const std::string c = host("Cast", {t}, shape, {{"data_type", type}});
        mSteps.push_back("Cast " + type + (type == "float32" ? "" : ", Cast float32"));
        return type == "float32" ? c : host("Cast", {c}, shape, {{"data_type", "float32"}});
      }
      case 3:
        return compared(t, keeping(n), shape);
      case 4:
        return modulo(t, keeping(n), shape);
      case 5:
        return withConstant(t, keeping(n), shape);
      case 6:
        return withInputConstant(t, keeping(n), shape);
      case 7:
        return withTiledConstant(t, n, n);
      default:
        return withJoinedConstants(t, n);
    }
  }

  // An element-wise layer of t and a Tile of an InputConstant of lower
  // rank: repeats longer than its rank (all 1, or n), as long or shorter
  // (all 1 or not); the result has k items (from one, or n of n).
  std::string withTiledConstant(const std::string& t, int64_t n, int64_t k) {
    const int64_t h = mRows, w = mPlan.width, c = kChannel;
    Shape of{h, w, c}, repeats;
    switch (k != n ? 0 : mRng.below(5)) {
      case 0: repeats = {k, 1, 1, 1}; break;
      case 1: repeats = Shape(mRng.between(4, 5), 1); break;
      case 2: of = {1, w, c}; repeats = {h, 1, 1}; break;
      case 3: of = {h, 1, c}; repeats = {w, 1}; break;
      default: of = {1, 1, c}; repeats = {1, 1}; break;
    }
    const std::string constantName = inputConstant(of, -9, 9, 1);
    const std::string tile = host("Tile", {constantName}, tiled(of, repeats), {{"repeats", repeats}});
    mSteps.push_back(fmt::format("Tile {} of an InputConstant {}", shapeText(repeats), shapeText(of)));
    return binary(t, tile, items(k));
  }

  // An element-wise layer of t and a Concatenate of InputConstants on a
  // negative axis that adds no items: channels, width or height.
  std::string withJoinedConstants(const std::string& t, int64_t n) {
    const int64_t h = mRows, w = mPlan.width, c = kChannel;
    Shape a, b, whole;
    int axis = -1;
    switch (mRng.below(4)) {
      case 0: a = b = {w, c / 2}; whole = {w, c}; break;
      case 1: a = b = {1, h, w, c / 2}; whole = {1, h, w, c}; break;
      case 2:
        if (h >= 2) {
          const int64_t first = static_cast<int64_t>(mRng.between(1, static_cast<uint64_t>(h - 1)));
          a = {first, w, c}, b = {h - first, w, c}, whole = {h, w, c}, axis = -3;
          break;
        }
        [[fallthrough]];
      default:
        if (w >= 2) {
          const int64_t first = static_cast<int64_t>(mRng.between(1, static_cast<uint64_t>(w - 1)));
          a = {1, h, first, c}, b = {1, h, w - first, c}, whole = {1, h, w, c}, axis = -2;
        } else {
          a = b = {h, w, c / 2}, whole = {h, w, c};
        }
    }
    const std::string joined =
        host("Concatenate", {inputConstant(a, 1, 9), inputConstant(b, 1, 9)}, whole, {{"axis", axis}});
    mSteps.push_back(fmt::format("Concatenate on axis {} of InputConstants into {}", axis, shapeText(whole)));
    return binary(t, joined, items(n));
  }

  // A tensor of the walk of at most k items, and its items.
  std::pair<std::string, int64_t> heldUpTo(int64_t k) {
    std::vector<Held> fit;
    for (const Held& held : mHeld)
      if (held.items <= k) fit.push_back(held);
    const Held& held = mRng.pick(fit);
    return {held.name, held.items};
  }

  // t's n items grown to k: a Concatenate on axis 0 or -4, a Tile, or (from
  // one item) a layer broadcasting a constant or an operand of k items.
  std::string grow(const std::string& t, int64_t n, int64_t k) {
    if (k == n) return t;
    std::vector<int> ways{0};
    if (k % n == 0) ways.push_back(1);
    if (n == 1) ways.insert(ways.end(), {2, 2});
    const Shape shape = items(k);
    switch (mRng.pick(ways)) {
      case 0: {
        Names joined{t};
        for (int64_t left = k - n; left > 0;) {
          auto [piece, m] = heldUpTo(left);
          if (joined.size() >= 4) {
            m = left;
            piece = host("Tile", {"x"}, items(m), {{"repeats", Shape{m, 1, 1, 1}}});
          }
          joined.insert(joined.begin() + static_cast<std::ptrdiff_t>(mRng.below(joined.size() + 1)), piece);
          left -= m;
        }
        const int axis = mRng.chance(1, 2) ? 0 : -4;
        mSteps.push_back(fmt::format("Concatenate on axis {} into {} items", axis, k));
        return host("Concatenate", joined, shape, {{"axis", axis}});
      }
      case 1: {
        const Shape repeats{k / n, 1, 1, 1};
        mSteps.push_back(fmt::format("Tile {}", shapeText(repeats)));
        return host("Tile", {t}, shape, {{"repeats", repeats}});
      }
      default:
        break;
    }
    switch (mRng.below(6)) {
      case 0:
        return withConstant(t, widening(k), shape);
      case 1:
        return withInputConstant(t, widening(k), shape);
      case 2:
        return withTiledConstant(t, 1, k);
      case 3:
        return compared(t, widening(k), shape);
      case 4:
        return modulo(t, widening(k), shape);
      default: {
        // A Where taking t where a comparison of one item holds, else a constant of k items.
        mLively = false;
        const Shape by = keeping(1), of = widening(k);
        json keys = constant(by, -64, 64);
        const std::string c = host("Less", {t}, items(1), keys);
        json where = constant(of, -100, 100, 1);
        where["is_const_second"] = true;
        mSteps.push_back(fmt::format("Less {}, Where {}", shapeText(by), shapeText(of)));
        return host("Where", {c, t}, shape, where);
      }
    }
  }

  // A run of the plan's row of bundles on t's n items. After a comparison
  // or a Where an item may hold only zeros: a constant of no zero is added
  // first. Other layers may leave such an item too (a Mod, then a Div, that
  // the card takes as int8 zeros); the first bundle then writes a copy of
  // its table into its activation memory, which the checker wipes when the
  // model is disposed, so that its next launch's count of its tables sees
  // only what that launch placed. The constant stays: the seeds keep their walks.
  std::string row(std::string t, int64_t n) {
    if (!mLively) {
      const Shape by{1, 1, 1, int64_t{kChannel}};
      t = host("AddingConstant", {t}, items(n), constant(by, -20, 20, 1));
      mSteps.push_back(fmt::format("AddingConstant {}", shapeText(by)));
    }
    mLively = true;
    const std::string suffix = fmt::format("_{}", ++mRuns), out = "y" + suffix;
    addRow(mWhole, rowBundles(mPlan), t, out, items(n), suffix);
    mWhole.shapes.emplace_back(out, items(n));
    mHeld.push_back({out, n});
    mSteps.push_back(fmt::format("its bundles ({} items)", n));
    return out;
  }

  // The variant's bundle (passing nothing on) run on k items, mostly more
  // than the lanes, made of the input where its height divides the
  // variant's, else of constants (each item its own); now and then twice.
  // Its result.
  Held lonePart(int64_t lanes) {
    const int64_t k = mRng.chance(3, 4) ? static_cast<int64_t>(mRng.between(lanes + 1, lanes + 2))
                                        : static_cast<int64_t>(mRng.between(1, lanes));
    const int64_t times = mPlan.loneHeight / mPlan.height;
    const uint64_t way = mPlan.loneHeight % mPlan.height == 0 ? mRng.below(3) : 2;
    mRows = mPlan.loneHeight;
    std::string in;
    if (way == 2) {
      const int64_t w = mPlan.width, c = kChannel;
      const Shape of{mRows, w, c}, repeats{k, 1, 1, 1}, each{k, 1, 1, c};
      const std::string tile = host("Tile", {inputConstant(of, -64, 64)}, tiled(of, repeats), {{"repeats", repeats}});
      in = host("Adding", {tile, inputConstant(each, -64, 64)}, items(k));
      mSteps.push_back(fmt::format("Tile {} of an InputConstant {}, Adding an InputConstant {}", shapeText(repeats),
                                   shapeText(of), shapeText(each)));
    } else if (way == 0) {
      in = host("Tile", {"x"}, items(k), {{"repeats", Shape{k, times, 1, 1}}});
      mSteps.push_back(fmt::format("Tile [{},{},1,1]", k, times));
    } else {
      const int axis = mRng.chance(1, 2) ? 1 : -3;
      in = host("Concatenate", Names(times, "x"), items(1), {{"axis", axis}});
      if (k > 1) in = host("Tile", {in}, items(k), {{"repeats", Shape{k, 1, 1, 1}}});
      mSteps.push_back(fmt::format("Concatenate on axis {}, Tile [{},1,1,1]", axis, k));
    }
    const auto bundle = static_cast<int32_t>(mPlan.file.bundles.size() - 1);
    std::string out;
    for (uint64_t run = 0, runs = mRng.chance(1, 3) ? 2 : 1; run < runs; ++run) {
      if (run != 0) in = host("Relu", {out}, items(k));
      out = fmt::format("w{}", mWhole.layers.size());
      mWhole.layers.push_back(modeldesc::npuLayer(out, "DeepLearning", {in}, {out}, bundle));
      mWhole.shapes.emplace_back(out, items(k));
      mSteps.push_back(fmt::format("its variant's bundle ({} items)", k));
    }
    mRows = mPlan.height;
    return {out, k};
  }

  const ModelPlan& mPlan;
  Rng& mRng;
  int64_t mRows;  // the item height of the tensors drawn now
  modeldesc::Description mWhole;
  std::vector<Held> mHeld;  // the walk's tensors of the row's items, float32
  std::vector<std::string> mSteps;
  size_t mRuns = 0;
  bool mLively = true;  // no layer since the input or the last run of the row can have left an item of zeros
};

}  // namespace

bool widenWalk(ModelPlan& plan, Rng& rng) {
  if (!keepsLanePerRequest(plan) || plan.cache) return false;
  // Draws of its own, seeded by two of the stream's: the stream's later
  // draws do not depend on the walk drawn.
  const uint64_t seed = rng.next();
  Rng own(seed ^ (rng.next() << 1));
  std::string text;
  const modeldesc::Description whole = WalkDrawing(plan, own).draw(text);
  plan.file.metadata[0] = modeldesc::descriptionRecord(whole.toJson());
  plan.walkItems.clear();
  plan.shows |= kWidened;
  plan.classes |= kWalkItems;
  plan.layout += "; its walk: " + text;
  return true;
}

bool failBetween(ModelPlan& plan) {
  if (!keepsLanePerRequest(plan)) return false;
  const size_t bundles = rowBundles(plan);
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape one = itemsShape(plan, 1);
  Description whole{{"x"}, {"y"}, {{"x", one}, {"y", one}}, {}, std::nullopt};
  addRow(whole, bundles, "x", "y", one, "");
  // Beside the row, after its first bundle: the walk fails holding its lane.
  const Shape gathered{1, plan.height, plan.width, static_cast<int64_t>(plan.itemBytes())};
  json gather = hostLayer("picked", "Gather", {"x", "x"}, {"picked"}, gathered);
  gather["axis"] = 3;
  whole.shapes.emplace_back("picked", gathered);
  whole.layers.insert(whole.layers.begin() + 1, gather);
  plan.file.metadata[0] = descriptionRecord(whole.toJson());
  plan.shows |= kFailsBetween;
  plan.classes |= kEarlyEnds;
  plan.layout += fmt::format("; a Gather between its first two bundles failing where the input holds a byte outside "
                             "[-{}, {})",
                             kGatherBound, kGatherBound);
  return true;
}

bool flagTaskSlotLists(ModelPlan& plan) {
  if (!plan.relocatable || !plan.slotted || plan.file.bundles.size() != 1 || plan.cache || plan.graph ||
      !plan.damage.empty() || !plan.file.metadata.empty())
    return false;
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape one = itemsShape(plan, 1);
  // A host layer first: a lone NPU layer's call ignores BatchParam lists.
  Description whole{{"x"}, {"y"}, {{"x", one}, {"r", one}, {"y", one}}, {}, std::nullopt};
  whole.layers.push_back(hostLayer("r", "Relu", {"x"}, {"r"}, one));
  whole.layers.push_back(npuLayer("first", "DeepLearning", {"r"}, {"y"}, 0));
  whole.supportBatchLLM = true;
  plan.file.metadata = {descriptionRecord(whole.toJson())};
  plan.graph = true;
  plan.walkItems = {{true, 1}};
  plan.drawsRuns = true;
  plan.config.setAsyncPipelineEnabled(false);  // not with host layers
  plan.shows |= kTaskSlots;
  plan.classes |= kTaskSlotLists;
  plan.layout += "; a host Relu, then its bundle flagged for BatchParam lists, its slots handed out task by task";
  return true;
}

size_t walkLanes(const ModelPlan& plan) {
  // A fixed model with slot registers has two slots whatever its configuration says.
  const size_t slots =
      !plan.slotted ? 1 : plan.relocatable ? static_cast<size_t>(std::max(plan.config.getActivationSlots(), 1)) : 2;
  if ((plan.shows & kPassesData) == 0) return plan.relocatable && plan.slotted && rowBundles(plan) >= 2 ? slots : 0;
  // Slot 0 lies at every bundle's own addresses; the others agree where
  // every bundle passing data moves by one offset.
  size_t agreeing = slots;
  if (!plan.relocatable && slots > 1) {
    const std::optional<std::vector<uint64_t>> second = secondSlotOffsets(plan.file);
    std::vector<uint64_t> passing;
    for (size_t b = 0; second && b < plan.file.bundles.size() && b < second->size(); ++b) {
      const zrbfile::Bundle& bundle = plan.file.bundles[b];
      const auto passes = [](const std::vector<zrbfile::Tensor>& tensors) {
        return std::any_of(tensors.begin(), tensors.end(), [](const zrbfile::Tensor& t) { return t.ioType == 5; });
      };
      if (passes(bundle.inputs) || passes(bundle.outputs)) passing.push_back((*second)[b]);
    }
    if (!second || std::adjacent_find(passing.begin(), passing.end(), std::not_equal_to<>()) != passing.end())
      agreeing = 1;
  }
  if (plan.relocatable) return agreeing;
  return agreeing * (plan.multi ? 1 : plan.cores.size());
}

size_t chunksOf(const ModelPlan& plan, size_t items) {
  const size_t per = plan.multi ? 4 : 1;
  return (items + per - 1) / per;
}

std::vector<int8_t> walkResult(const ModelPlan& plan, const std::vector<int8_t>& input) {
  const std::vector<WalkItem> items = plan.walkItems.empty() ? std::vector<WalkItem>{{}} : plan.walkItems;
  const uint64_t n = plan.itemBytes();
  std::vector<int8_t> result;
  for (const WalkItem& item : items) {
    for (uint64_t i = 0; i < n && i < input.size(); ++i) {
      const int8_t from = item.relu ? std::max<int8_t>(input[i], 0) : input[i];
      result.push_back(static_cast<int8_t>(static_cast<uint8_t>(from) + item.passes * plan.addend[i]));
    }
  }
  return result;
}

ModelPlan trafficModel(const std::string& name, Rng& rng, bool lanes, size_t first) {
  using namespace modeldesc;  // NOLINT: the description builders
  // The plan's bundles in a row behind a host Relu, flagged for BatchParam lists.
  const auto describeRow = [](ModelPlan& plan, size_t bundles) {
    const Shape one = itemsShape(plan, 1);
    Description whole{{"x"}, {"y"}, {{"x", one}, {"r", one}, {"y", one}}, {}, std::nullopt};
    whole.layers.push_back(hostLayer("r", "Relu", {"x"}, {"r"}, one));
    addRow(whole, bundles, "r", "y", one, "");
    whole.supportBatchLLM = true;
    plan.file.metadata = {descriptionRecord(whole.toJson())};
    plan.graph = true;
    plan.drawsRuns = true;
    plan.walkItems = {{true, 1}};
    plan.classes |= kSteadyTraffic;
  };
  if (lanes) {
    Generator drawing(rng.next(), kAllFaultClasses);
    ModelPlan plan = drawing.steadyRelocatable(name);
    describeRow(plan, plan.file.bundles.size());
    plan.layout += "; a host Relu first, flagged for BatchParam lists, each program sleeping 2 ms first";
    return plan;
  }
  ModelPlan plan = freshPlan(rng, name, kSteadyTraffic, 4);
  const uint32_t core = computeCores()[first % computeCores().size()];
  const uint64_t n = plan.itemBytes(), step = roundUp(n, 64);
  plan.cores = {core};
  const auto add = static_cast<uint8_t>(rng.between(1, 255));
  plan.addend.assign(n, add);
  // Past every other model's zones of the core's DDR window: x, then y.
  const uint64_t from = memoryOf(core, MemoryType::DDR) + 15 * kZoneBytes + rng.below(4) * 64, to = from + step;
  zrbfile::Bundle& bundle = plan.file.bundles.emplace_back();
  bundle.index = 0;
  zrbfile::Tensor in = item(tensorName(0, 1, true), plan.height, plan.width, true);
  zrbfile::Tensor out = item(tensorName(0, 1, false), plan.height, plan.width, false);
  bundle.cores.push_back({core, zrbfile::coreConfigWord(kSingleWord, 0, 0)});
  in.designations.push_back(place(core, kSingleWord, from));
  out.designations.push_back(place(core, kSingleWord, to));
  emu::CardProgram code;
  code.sleep(2);
  code.add({from}, {to}, n, add);
  const std::vector<uint8_t> program = code.bytes();
  const uint64_t imem = memoryOf(core, MemoryType::IMEM);
  bundle.binaries.push_back(dataSection(0, {place(core, kSingleWord, imem)}, text(program)));
  plan.onChipWrites.push_back({imem, imem + program.size()});
  bundle.inputs = {in};
  bundle.outputs = {out};
  describeRow(plan, 1);
  plan.config.setSingleCoreMode({coreIdOf(core)});
  plan.config.setAsyncPipelineEnabled(false);
  plan.layout = fmt::format("fixed Single on {:x}, a host Relu, then one bundle sleeping 2 ms and adding {}, flagged "
                            "for BatchParam lists, {} x {} x 64",
                            core, add, plan.height, plan.width);
  plan.parts = reckonParts(plan);
  return plan;
}

}  // namespace ketrovan::testing::randommodels
