// The worker threads of an index rebuild: a team that runs one job on each
// of its threads and is waited for, and a spread of numbered jobs over a
// few threads. Jobs touch only memory of their own (no file call, no
// report), so that every file call stays on the calling thread, in the
// same order on every run. A thread that cannot be started leaves its
// share to the calling one: fewer threads are slower, not wrong.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "engine/indexes/index4internal.hpp"

struct INDEX4TEAM {
    pthread_mutex_t lock;
    pthread_cond_t posted;    // a job was posted, or the team ends
    pthread_cond_t finished;  // a worker finished the job
    pthread_t threads[INDEX4_TEAM_MAX];
    size_t size;              // threads started
    uint64_t generation;      // jobs posted
    size_t busy;              // workers still on the current job
    bool ending;
    void (*job)(void *context, size_t worker);
    void *context;
};

namespace {

struct Start {
    INDEX4TEAM *team;
    size_t worker;
};

void *work(void *argument) {
    Start start = *static_cast<Start *>(argument);
    delete static_cast<Start *>(argument);
    INDEX4TEAM *t = start.team;
    uint64_t seen = 0;
    pthread_mutex_lock(&t->lock);
    for (;;) {
        while (!t->ending && t->generation == seen) pthread_cond_wait(&t->posted, &t->lock);
        if (t->ending) break;
        seen = t->generation;
        void (*job)(void *, size_t) = t->job;
        void *context = t->context;
        pthread_mutex_unlock(&t->lock);
        job(context, start.worker);
        pthread_mutex_lock(&t->lock);
        if (--t->busy == 0) pthread_cond_signal(&t->finished);
    }
    pthread_mutex_unlock(&t->lock);
    return nullptr;
}

}  // namespace

size_t index4threads(size_t wanted) {
    static const unsigned cores = std::thread::hardware_concurrency();
    if (cores != 0 && wanted > cores) wanted = cores;
    if (wanted > INDEX4_TEAM_MAX) wanted = INDEX4_TEAM_MAX;
    return wanted == 0 ? 1 : wanted;
}

INDEX4TEAM *index4team_start(size_t workers) {
    if (workers > INDEX4_TEAM_MAX) workers = INDEX4_TEAM_MAX;
    if (workers < 2) return nullptr;
    auto *t = new (std::nothrow) INDEX4TEAM();
    if (t == nullptr) return nullptr;
    pthread_mutex_init(&t->lock, nullptr);
    pthread_cond_init(&t->posted, nullptr);
    pthread_cond_init(&t->finished, nullptr);
    for (size_t i = 0; i < workers; i++) {
        auto *start = new (std::nothrow) Start{t, i};
        if (start == nullptr) break;
        if (pthread_create(&t->threads[i], nullptr, work, start) != 0) {
            delete start;
            break;
        }
        t->size++;
    }
    if (t->size == 0) {
        index4team_end(t);
        return nullptr;
    }
    return t;
}

size_t index4team_size(const INDEX4TEAM *t) { return t == nullptr ? 0 : t->size; }

void index4team_post(INDEX4TEAM *t, void (*job)(void *context, size_t worker), void *context) {
    pthread_mutex_lock(&t->lock);
    t->job = job;
    t->context = context;
    t->busy = t->size;
    t->generation++;
    pthread_cond_broadcast(&t->posted);
    pthread_mutex_unlock(&t->lock);
}

void index4team_wait(INDEX4TEAM *t) {
    pthread_mutex_lock(&t->lock);
    while (t->busy > 0) pthread_cond_wait(&t->finished, &t->lock);
    pthread_mutex_unlock(&t->lock);
}

void index4team_end(INDEX4TEAM *t) {
    if (t == nullptr) return;
    pthread_mutex_lock(&t->lock);
    t->ending = true;
    pthread_cond_broadcast(&t->posted);
    pthread_mutex_unlock(&t->lock);
    for (size_t i = 0; i < t->size; i++) pthread_join(t->threads[i], nullptr);
    pthread_cond_destroy(&t->posted);
    pthread_cond_destroy(&t->finished);
    pthread_mutex_destroy(&t->lock);
    delete t;
}

namespace {

struct Spread {
    std::atomic<size_t> next{0};
    size_t count;
    void (*job)(void *, size_t);
    void *context;
};

void take_jobs(void *context, size_t) {
    Spread *s = static_cast<Spread *>(context);
    for (size_t i; (i = s->next.fetch_add(1)) < s->count;) s->job(s->context, i);
}

}  // namespace

void index4parallel(size_t count, size_t threads, void (*job)(void *context, size_t i), void *context) {
    Spread spread;
    spread.count = count;
    spread.job = job;
    spread.context = context;
    if (threads > count) threads = count;
    INDEX4TEAM *team = threads > 1 ? index4team_start(threads - 1) : nullptr;
    if (team != nullptr) index4team_post(team, take_jobs, &spread);
    take_jobs(&spread, 0);
    if (team != nullptr) {
        index4team_wait(team);
        index4team_end(team);
    }
}
