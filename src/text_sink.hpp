// The text sink: every record as the tool has always printed it. Another sink may derive from
// it to keep the text of the records that it does not reshape.
#pragma once

#include <cstdint>
#include <memory>

#include "output.hpp"
#include "record_sink.hpp"

class text_sink : public record_sink {
public:
    void begin_run() override {}
    void begin_answer(std::string_view) override {}
    // Prints what a listing still holds.
    void end_answer(bool failed) override;

    void header(const quota_header& header, const quota_type* type) override;
    void tree_block(std::uint32_t number, const block_bytes& block) override;
    void quota_block(std::uint32_t number, const block_bytes& block,
                     const entry_layout& layout) override;
    void base_info(const base_info_bytes& bytes) override;

    void find_step(const tree_step& step, const tree_file& file) override;
    void found_entry(const lookup& found, const entry_layout& layout) override;

    // dump's lines go to standard output a piece of about 64 KiB at a time; consecutive
    // absent ids of one block make one line, and an unreadable block is named once.
    void bad_reference(const bad_reference_record& bad) override;
    void listed_entry(const listed_entry_record& entry) override;
    void absent_id(const tree_step& via) override;
    void dump_summary(const dump_summary_record& counts) override;

    // usage's lines go out as dump's do.
    void usage_differs(std::uint32_t id, const owner_usage& entry,
                       const owner_usage& held) override;
    void usage_missing(std::uint32_t id, const owner_usage& held) override;
    void usage_without_inodes(std::uint32_t id, const owner_usage& entry) override;
    void usage_summary(const usage_summary_record& counts) override;
    // check's usage warnings go out at once, between its other lines.
    void usage_warnings(std::span<const usage_difference> differences,
                        bool everything) override;

    void finding(const finding_record& finding) override;
    void check_summary(const check_summary_record& summary) override;

    void field_change(const field_change_record& change) override;
    void limit_change(const limit_record& change) override;
    void limit_summary(const limit_summary_record& counts) override;
    void export_summary(const export_summary_record& summary) override;
    void entry_difference(const entry_difference_record& difference) override;
    void difference_summary(const difference_summary_record& counts) override;
    void report_header() override;
    void report_row(const report_row_record& row) override;
    void report_summary(std::uint64_t rows) override;

    void left_out_entry(const entry_position& dropped, const entry_position& kept) override;
    void left_out_ids(const missing_ids& missing, std::uint32_t id, std::uint64_t kept) override;
    void unreadable_block(std::uint32_t block, std::string_view error) override;
    void clamped(const misfit& value, std::string_view field) override;
    void rebuilt(std::string_view path, bool named_by_tool, const rewrite_counts& counts) override;
    void converted(std::string_view path, std::uint32_t version,
                   const rewrite_counts& counts) override;
    void repaired(const repair_record& repair) override;
    void restored(std::string_view backup, std::int64_t bytes) override;

    // The map in colour at a terminal, in letters otherwise.
    void begin_map(std::uint64_t first, std::uint64_t last) override;
    void add_to_map(const map_piece& piece) override;
    void end_map() override;
    void map_picture(const map_picture_record& picture) override;

private:
    void end_absent_run();
    void print_when_full();

    std::unique_ptr<map_drawing> map_;
    // The listing of dump or usage, printed a piece at a time.
    output_text listing_;
    struct {
        std::uint32_t block, word, target, id, count;
    } absent_{};
};
