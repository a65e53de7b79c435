#include "owned_images.hpp"

#include <unistd.h>

#include "shell.hpp"

unsigned three_hundred_owners_user(unsigned i) { return i * 977 % 100000; }

std::vector<owned_file> three_hundred_owners(unsigned with_projects) {
    std::vector<owned_file> files;
    for (unsigned i = 0; i < 300; ++i)
        files.push_back({"k" + std::to_string(i), (i % 5 + 1) * 700u, three_hundred_owners_user(i),
                         i * 31, i < with_projects ? i % 4 + 1 : 0});
    return files;
}

owned_root::owned_root(const scratch_dir& dir, const owned_tree& tree)
    : root_(dir.path("root")), script_(dir.path("owned.debugfs")) {
    std::filesystem::create_directory(root_);
    std::string fillers_removed, projects_set;
    for (std::size_t i = 0; i < tree.files.size(); ++i) {
        const owned_file& f = tree.files[i];
        const auto path = root_ / f.name;
        write_file(path, std::string(f.size, 'q'));
        made_ = made_ &&
                chown(path.c_str(), static_cast<uid_t>(f.user), static_cast<gid_t>(f.group)) == 0;
        if (tree.cut_up) {
            const std::string filler = "z" + std::to_string(i);
            write_file(root_ / filler, std::string(2048, 'z'));
            fillers_removed += "rm /" + filler + "\n";
        }
        if (f.project != 0)
            projects_set += "sif /" + f.name + " projid " + std::to_string(f.project) + "\n";
    }
    has_script_ = !fillers_removed.empty() || !projects_set.empty();
    if (has_script_) write_file(script_, fillers_removed + projects_set);
}

bool owned_root::make_image(const std::string& image, const owned_image& how) const {
    const std::string features = how.project ? "quota,project" : "quota";
    const std::string types = how.project ? "usrquota,grpquota,prjquota" : "usrquota,grpquota";
    return sh_ok("mke2fs -q -F -t ext4 -b " + std::to_string(how.block_size) + " -I 256 -d " +
                 root_.string() + " " + image + " " + how.size) &&
           (!has_script_ || sh_ok("debugfs -w -f " + script_.string() + " " + image)) &&
           sh_ok("tune2fs -O " + features + " -Q " + types + " " + image);
}
