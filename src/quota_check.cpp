// The checks of `check`, in the order in which they read the file: what the source maps past
// the file's size, block 0 (header and base information), then the tree through the one walk
// of quota_tree (tree words, level 3 words, data blocks and the entries in them), then the
// free-block list and the free-entry list, and last the blocks that none of these reached.
// Findings are sorted by place at the end. The rules themselves are in check/, a file for
// each part of the file that they read.
#include "quota_check.hpp"

#include "check/rules.hpp"

namespace {

// Hands what one run of the walk meets to the rules of the tree and of the data blocks, in a
// state of its own: what a run that the walk drops was told goes with it.
class tree_rules : public tree_visitor {
public:
    explicit tree_rules(std::unique_ptr<check_state> state) : s_(std::move(state)) {}
    void on_reference(const tree_step& step) override { check_reference(*s_, step); }
    void on_tree_block(const tree_step& via, const block_bytes& bytes) override {
        check_tree_block(*s_, via, bytes);
    }
    void on_data_block(const tree_step& via, const block_bytes& bytes, const block_slots& slots,
                       bool first) override {
        check_data_word(*s_, via, bytes, slots, first);
    }
    std::unique_ptr<check_state> release() { return std::move(s_); }

private:
    std::unique_ptr<check_state> s_;
};

// Every rule once over the file as `input` describes it; the state stays with what the
// rules decided of each block. `input` must outlive it.
std::unique_ptr<check_state> run_rules(const check_input& input) {
    // The state holds two blocks and the slot table: keep it off the stack.
    auto s = std::make_unique<check_state>(input);
    check_blocks_past_size(*s);
    check_header(*s);
    check_base_info(*s);
    // A run of the walk that judges the roles of blocks starts from what block 0 holds.
    const std::vector<check_finding> before_the_tree = s->report.findings;
    std::unique_ptr<tree_rules> walk;
    walk_tree(input.file, [&](walk_run run) -> tree_visitor& {
        if (run == walk_run::judging) {
            s = std::make_unique<check_state>(input);
            s->report.findings = before_the_tree;
            // Its words are not the lookups': the walk shows no entry in its place.
            s->deferred.walk_shows = false;
        }
        walk = std::make_unique<tree_rules>(std::move(s));
        return *walk;
    });
    s = walk->release();
    check_deferred_places(*s);
    check_absent_targets(*s);
    std::sort(s->data_roles.begin(), s->data_roles.end(),
              [](const block_role& a, const block_role& b) { return a.block < b.block; });
    check_free_block_list(*s);
    check_free_entry_list(*s);
    check_data_blocks_off_the_list(*s);
    check_hidden_entries(*s);
    check_unused_blocks(*s);
    check_blocks_past_blocks(*s);
    s->report.read_as = input.file;
    return s;
}

}  // namespace

check_report check_quota_file(const check_input& input, block_use_visitor* uses) {
    std::unique_ptr<check_state> s = run_rules(input);
    // A file in which nothing is found needs no weighing of its header against it, unless
    // the version was typed otherwise.
    const bool typed_other = input.file.entries->version != input.header.version;
    check_input judged = input;  // outlives the state that reads it
    if (!s->report.findings.empty() || typed_other) {
        std::vector<check_finding> at_header = weigh_header_fields(input, judged);
        if (judged.file.entries != input.file.entries || judged.file.blocks != input.file.blocks)
            s = run_rules(judged);
        // A finding at block 0 that the weighing mends stands in place of the one without.
        std::vector<check_finding>& findings = s->report.findings;
        std::erase_if(findings, [&at_header](const check_finding& f) {
            return std::any_of(at_header.begin(), at_header.end(), [&f](const check_finding& h) {
                return h.code == f.code && h.block == f.block && h.byte == f.byte;
            });
        });
        findings.insert(findings.end(), at_header.begin(), at_header.end());
    }
    std::vector<check_finding>& findings = s->report.findings;
    std::stable_sort(findings.begin(), findings.end(),
                     [](const check_finding& a, const check_finding& b) {
                         return a.block != b.block ? a.block < b.block : a.byte < b.byte;
                     });
    if (uses != nullptr) {
        uses->on_report(s->report);
        report_block_uses(*s, *uses);
    }
    return std::move(s->report);
}
