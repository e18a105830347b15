// fqueue_deps.cpp: stand-in for the upstream client's update queue, which
// the queue files call to start transmit jobs. It records each job as
// "<site> <priority>" in fq_jobs (feedout_fixture.h). Weak, so the update
// queue's own entry takes over once it lands.
#include <string>
#include <vector>

std::vector<std::string> fq_jobs;

__attribute__((weak)) int suck_queue(const char *name, int pri) {
    fq_jobs.push_back(std::string(name) + " " + std::to_string(pri));
    return 1;
}
