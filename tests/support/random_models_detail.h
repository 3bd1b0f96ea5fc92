// Constants and helpers the random model generators share (random_models.cc
// and random_meeting_models.cc): the card's layout as the files use it, and
// the pieces of a model file every generator writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <chipdesc/platform.h>
#include <vyruntime/types.h>

#include "emu/card_program.h"
#include "support/random_models.h"
#include "support/zrb_writer.h"

namespace ketrovan::testing::randommodels::detail {

constexpr uint64_t kChannel = 64;
constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kWindowBytes = 0x80000000;          // a core's DDR window
constexpr uint64_t kProgramWindowBytes = 0x100000000;  // what a relocatable program's 32-bit sites reach
constexpr uint64_t kZoneBytes = 0x1000000;             // models of a window meet in one of its first zones
constexpr uint32_t kZones = 2;
constexpr uint32_t kZonePages = 16;  // where a model's parts begin in its zone
constexpr uint32_t kMeetingZones = 8;  // after those, for models meeting others on a core's own pages
constexpr uint64_t kPiece = 0x10000;   // what the fragmenting model holds at each place
constexpr uint64_t kModelMemory = 0x800000000;  // model memory: four program windows from here
constexpr uint64_t kModelMemoryEnd = 0xC00000000;
constexpr uint32_t kSingleWord = 0, kMultiWord = 1;
constexpr uint32_t kGlobalWord = 0xfffe;
constexpr uint32_t kCompiledCore = 0x10001;  // relocatable models are compiled for Cluster0 Core0
constexpr uint32_t kModelEndSection = 15;    // a card-memory section: where slot copies begin after
constexpr uint32_t kDataSection = 6;         // written into card memory at launch
constexpr uint32_t kSupplementarySection = 7;
constexpr uint64_t kActivationAlignment = 0x1000;  // of the slot copies the runtime lays out
// A core's instruction and cluster memory: its models share the first pages
// (programs, on-chip tables); each page after is one model's alone.
constexpr uint64_t kOnChipBytes = 0x100000;
constexpr uint64_t kSharedOnChip = 0x10000;
// The last pages of a core's instruction and cluster memory: where the
// meeting models meet.
constexpr uint64_t kMeetingOnChip = 0x10000;
// Below the meeting pages: the pages of a core's cluster memory where run-data
// models keep their inputs and outputs, each place most often one another
// model on the core uses too.
constexpr uint64_t kRunDataOnChip = 0x8000;

// How a fixed model's activations move with its slots: not at all, by one
// register word (RmemType 13), by the run's activation offset (14), or by an
// input and an output register word (16/17).
enum class Slots { None, Register, Post, InOutRegisters };
const char* slotsName(Slots slots);
// An activation operand at address as the slot mode moves it (reg: its register word).
emu::CardProgram::Operand moved(uint64_t address, Slots slots, uint8_t reg);
// The register entries of a slot mode: first (and second) the register words.
std::vector<zrbfile::RmemId> slotRegisters(Slots slots, uint8_t first, uint8_t second);

uint64_t roundUp(uint64_t value, uint64_t alignment);
CoreId coreIdOf(uint32_t word);
uint64_t memoryOf(uint32_t word, MemoryType type);
// The eight compute cores, cluster by cluster.
std::vector<uint32_t> computeCores();
// A fresh plan of these classes: items of up to side x side x 64.
ModelPlan freshPlan(Rng& rng, const std::string& name, uint32_t classes, uint64_t side);
// An int8 item of height x width x 64.
zrbfile::Tensor item(const std::string& name, uint32_t height, uint32_t width, bool input);
// The plan's bundles as NPU layers in a row of a layer graph, for two or more.
void describe(ModelPlan& plan);
// What a layer graph of the plan's first bundles adds to that row.
struct GraphVariation {
  bool batchLists = false;   // flagged for BatchParam lists
  bool again = false;        // a last layer running the first bundle again on the result
  // A host layer between the first two: beside the row, passing on the input,
  // or in it, passing on what the host carries (inHostRow).
  bool hostBetween = false;
  bool inHostRow = false;
};
// The description record of a layer graph of the plan's first bundles.
zrbfile::Metadatum graphRecord(const ModelPlan& plan, size_t bundles, const GraphVariation& variation);
// "x", "mid" and "y": a tensor's name in a row of bundles.
std::string tensorName(size_t bundle, size_t bundles, bool input);
// Bytes of an item of the tensor on the card.
uint64_t tensorBytes(const zrbfile::Tensor& tensor);
zrbfile::Designation place(uint32_t core, uint32_t modeWord, uint64_t address, bool absolute = true);
std::string text(const std::vector<uint8_t>& bytes);
// sum += table, bytewise modulo 256.
void addInto(std::vector<uint8_t>& sum, const std::string& table);
// Where a run writes a core's slot registers.
Range registerWords(uint32_t core);
uint64_t sectionSize(const zrbfile::SectionBinary& section);
// Per bundle, the offset of a fixed model's second slot's copy, as the runtime
// works it out; none where the file gives it none.
std::optional<std::vector<uint64_t>> secondSlotOffsets(const zrbfile::ModelFile& file);
bool writtenAtLaunch(const zrbfile::SectionBinary& section);

}  // namespace ketrovan::testing::randommodels::detail
