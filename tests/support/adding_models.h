// Models whose programs add to their input on the emulated card, their buffers
// placed in card memory by the test: the engine tests' models, and the
// card-sharing checker's end on idle cores.
#pragma once

#include <cstdint>
#include <functional>

#include <vyruntime/types.h>

#include "support/model_desc_writer.h"
#include "support/zrb_writer.h"

namespace ketrovan::testing {

uint64_t imemOf(const CoreId& core);

// Gives the bundle programs that add value (0: copy) to `bytes` bytes of input 0
// into output 0 on every data core a program core serves: itself in Single
// mode, the compute cores of its cluster for a global core.
void addingPrograms(zrbfile::Bundle& bundle, uint64_t bytes, uint8_t value);
// Makes output 0 of every bundle shaped and laid out like its input 0.
void outputLikeInput(zrbfile::ModelFile& file);
// h x w x c elements, originally, reshaped and on the card.
void resize(zrbfile::Tensor& tensor, uint32_t height, uint32_t width, uint32_t channel);
// singleBundle's bundle on the card with input and output of h x w x c int8
// elements (channels padded to 64 on the card), whose cores add value to
// every byte.
zrbfile::Bundle addingBundle(uint8_t value, uint32_t height = 4, uint32_t width = 4, uint32_t channel = 3);
// The address of the tensor's designation on the core of this id word.
uint64_t addressOn(const zrbfile::Tensor& tensor, uint32_t coreWord);

// One 4 x 4 x 3 int8 item of addingBundle on the card (channels padded to 64).
inline constexpr uint64_t kRelocatableItemBytes = 4 * 4 * 64;

// Programs that sleep sleepMs and then add value to the `bytes` bytes of
// input 0 into output 0, one per core the bundle is designated for.
void sleepingAdders(zrbfile::Bundle& bundle, uint8_t value, uint32_t sleepMs, uint64_t bytes = kRelocatableItemBytes);
// The same, each holding its core first while the flag byte at this card
// address is set (EmulatedCardTest::setFlag).
void heldAdders(zrbfile::Bundle& bundle, uint8_t value, uint64_t flag, uint64_t bytes = kRelocatableItemBytes);

// Card addresses of a passing model's buffers on a core.
struct PassingPlaces {
  uint64_t x, mid, y;
};

// A core's 1 MiB area of card memory for models, where addingBundle's buffers
// lie: its input at 0x1000, its output at 0x8000.
uint64_t areaOf(uint32_t coreWord);
// Each core's buffers in card memory for models, mid between x and y.
PassingPlaces passingInModelMemory(uint32_t coreWord);

// The layer graph of a passing model: x -first (bundle 0)-> mid -second
// (bundle 1)-> y, each 1 x 4 x 4 x 3.
modeldesc::Description passingGraph();

// A model on Core0 and Core1 whose first bundle adds 4 to x into mid, which
// the card keeps for the second (IO type 5), which adds 1 to mid into y: one
// request of passingGraph, each program sleeping sleepMs. The buffers lie at
// placesOf(core word) for each core.
zrbfile::ModelFile passingModel(const std::function<PassingPlaces(uint32_t)>& placesOf, uint32_t sleepMs = 1);

// passingModel (on Core0 and Core1) with a third bundle that passes nothing
// (IO types 0): it adds 7 to a 2 x 2 x 3 input of its own, its programs
// sleeping sleepMs. Described by passingGraph and by a variant running the
// third bundle alone.
zrbfile::ModelFile passingWithThird(uint32_t sleepMs = 5);

// A layer graph of passingWithThird's third bundle alone, run twice on two
// items: x3 (1 x 2 x 2 x 3) joined on axis 0 with its Relu (host layers), so
// y3 = [x3 + 14, relu(x3) + 14]. No bundle of its walk passes data.
modeldesc::Description thirdTwiceOnTwoItems();

// A one-bundle model on Core0 alone that adds value to its input into its
// output, at these card addresses of Core0, its programs sleeping sleepMs.
zrbfile::ModelFile addingOnCore0(uint8_t value, uint64_t input, uint64_t output, uint32_t sleepMs = 1);

// A relocatable bundle compiled for Cluster0 Core0: after sleeping sleepMs its
// program adds value to the item at `in` (an activation block) into `out` (an
// output block), both moved by the activation offset of the run. The program
// lies in a per-target block at `program` and is started from the instruction
// memory (init start).
zrbfile::Bundle relocatableAddingBundle(uint8_t value, uint64_t in, uint64_t out, uint64_t program, uint32_t sleepMs);

// A relocatable model on Core0 whose first bundle adds 1 to x into the block
// at 0x2000, which the second reads and adds 2 to: the bundles share that
// block, so a request keeps one activation slot from its first to its last.
zrbfile::ModelFile relocatablePair(uint32_t sleepMs);
// relocatablePair whose first bundle leaves its result in the shared block
// for the second (IO type 5): a request's two bundles pass data on the card.
zrbfile::ModelFile relocatableKeepingMid(uint32_t sleepMs);
// x -Relu (host)-> r, Concatenate(x, r, axis 0) -> xx of two items, then the
// model's two bundles: y = [x + added, relu(x) + added].
modeldesc::Description concatenatedGraph();

}  // namespace ketrovan::testing
