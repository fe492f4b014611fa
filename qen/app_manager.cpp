/*
 * Resolves client URLs to applications and caches one slot per key, where a key is the domain's
 * first name followed by the path segments. find_app_by_url picks a domain from the lowercased
 * host, or falls back to the default domain, and follows redirections. resolve_app_path walks from
 * the domain root through an optional virtual directory and then each segment, getting each level
 * from get_or_load_app. That function inspects the cache under mutex_ in look_up, builds the
 * application without the lock, and records the outcome under the lock again in finish_load or
 * finish_recheck. on_timer ages entries and drops the idle, unused ones.
 */
#include "qen/app_manager.hpp"

#include <iostream>
#include <optional>
#include <vector>

#include "foundation/file_name.hpp"

namespace qen {
namespace {

// How many redirections one lookup follows.
constexpr int max_redirections = 4;

}  // namespace

// An empty error forgets the folder, so a later fault in it is reported again; otherwise a report
// is printed only for a new folder or a changed settings time, and it is printed after the lock is
// released.
void settings_fault_report::note(const qen_app& app) {
    {
        std::lock_guard lock(mutex_);
        if (app.settings_error().empty()) {
            reported_.erase(app.directory());
            return;
        }
        // A new folder gets its time inserted here; an existing one keeps its old time for the
        // comparison below.
        const auto [at, added] = reported_.try_emplace(app.directory(), app.settings_time());
        if (!added && at->second == app.settings_time()) {
            return;
        }
        at->second = app.settings_time();
    }
    std::cerr << "Settings of " << app.directory()
              << " cannot be read, play and publish refused: " << app.settings_error() << std::endl;
}

app_manager::app_manager(domain_map domains, domain_ptr default_domain,
                         std::uint32_t app_update_interval, std::uint32_t app_max_idle_time)
    : domains_(std::move(domains)),
      default_domain_(std::move(default_domain)),
      app_update_interval_(app_update_interval),
      app_max_idle_time_(app_max_idle_time) {}

app_ptr app_manager::find_app_by_url(const std::string& url, url_parts& context) {
    if (!split_url(url, context)) {
        return nullptr;
    }
    context.host = to_lower_ascii(context.host);
    const auto found = domains_.find(context.host);
    const domain_ptr d = found != domains_.end() ? found->second : default_domain_;
    if (!d) {
        return nullptr;
    }
    // With max_redirections 4, the original path and four redirected paths are resolved, and a
    // fifth redirection is refused; a loop such as A to B to A ends the same way.
    for (int redirections = 0;; ++redirections) {
        app_ptr app = resolve_app_path(*d, context.path);
        if (!app) {
            return nullptr;
        }
        std::string target = app->get<std::string>("app_redirection", "");
        if (target.empty()) {
            return app;
        }
        if (redirections == max_redirections) {
            return nullptr;
        }
        // Only the path is replaced: the host, and so the domain d, stay the same.
        context.path = std::move(target);
    }
}

app_ptr app_manager::resolve_app_path(const domain& d, const std::string& path) {
    const auto segments = valid_path_segments(path);
    if (!segments) {
        return nullptr;
    }
    auto next = segments->begin();
    // Each of a domain's names leads to the same key, so all of them share one set of cache
    // entries.
    std::string key = d.names.front();
    std::string directory = d.path;

    // Only the first segment can name a virtual directory; its path then replaces the domain path
    // for that level and every level below it.
    const std::string* virtual_dir = nullptr;
    if (next != segments->end()) {
        const auto found = d.virtual_dirs.find(*next);
        if (found != d.virtual_dirs.end()) {
            virtual_dir = &found->second;
        }
    }

    // The root level is always loaded first, so an application in a virtual directory has the root
    // as its parent.
    app_slot_ptr level = get_or_load_app(directory, key, nullptr);
    if (!level) {
        return nullptr;
    }
    if (virtual_dir) {
        // The key grows by the segment name, while the directory becomes the virtual directory's
        // path.
        key += "/" + *next++;
        directory = *virtual_dir;
        level = get_or_load_app(directory, key, level);
        if (!level) {
            return nullptr;
        }
    }
    for (; next != segments->end(); ++next) {
        key += "/" + *next;
        directory += "/" + *next;
        level = get_or_load_app(directory, key, level);
        if (!level) {
            return nullptr;
        }
    }
    // Returns whatever version the slot currently holds, which may be newer than the one built by
    // this call.
    return level->get();
}

app_ptr app_manager::build_app(const app_slot_ptr& parent, const std::string& directory,
                               const std::string& key, std::shared_ptr<client_count> clients) {
    // The constructor throws when the directory is missing; note reports an unreadable settings
    // file only once per settings time.
    auto app = std::make_shared<const qen_app>(parent, directory, key, std::move(clients));
    settings_faults_.note(*app);
    return app;
}

app_slot_ptr app_manager::get_or_load_app(const std::string& directory, const std::string& key,
                                          const app_slot_ptr& parent) {
    const lookup found = look_up(key, parent);
    switch (found.next) {
        case lookup::then::done:
            return found.slot;
        // look_up has marked the key as loading for this thread; a throw leaves app empty, and
        // finish_load then erases the entry and wakes the waiters.
        case lookup::then::load: {
            app_ptr app;
            try {
                app = build_app(parent, directory, key, std::make_shared<client_count>());
            } catch (const std::exception&) {
            }
            return finish_load(key, std::move(app));
        }
        case lookup::then::recheck: {
            const app_ptr current = found.slot->get();
            app_ptr fresh;
            bool failed = false;
            // The application is rebuilt only when the file's time differs from the one it was
            // built from; a missing file gives 0 both times, so nothing is rebuilt.
            if (qen_app::settings_time_of(directory) != found.known_time) {
                try {
                    // The clients of the application stay its clients.
                    fresh = build_app(parent, directory, key, current->clients());
                } catch (const std::exception&) {
                    // A failed rebuild, such as one whose directory is gone, makes finish_recheck
                    // drop the entry and return null.
                    failed = true;
                }
            }
            return finish_recheck(key, found.slot, std::move(fresh), failed);
        }
    }
    return nullptr;
}

app_manager::lookup app_manager::look_up(const std::string& key, const app_slot_ptr& parent) {
    std::unique_lock lock(mutex_);
    auto found = cache_.find(key);
    if (found == cache_.end()) {
        // Below a finalized parent, a key that is not cached yet is never loaded: the default
        // lookup means done, with a null slot.
        if (parent && parent->get()->finalized()) {
            return {};
        }
        // The key is marked before the lock is released, so concurrent look-ups wait at the wait
        // below instead of building the same application twice.
        cache_[key].loading = true;
        return {.next = lookup::then::load};
    }
    if (found->second.loading) {
        if (found->second.slot) {
            return {.slot = found->second.slot};  // being re-checked: the current one serves
        }
        // The key is looked up again on each wake, because a failed load erases the entry and
        // leaves the old iterator invalid.
        load_done_.wait(lock, [&] {
            found = cache_.find(key);
            return found == cache_.end() || !found->second.loading;
        });
        return {.slot = found == cache_.end() ? nullptr : found->second.slot};
    }
    entry& cached = found->second;
    cached.idle_ticks = 0;
    // With an interval of 5, the cached slot is served as it is until ticks_since_check reaches 6.
    if (cached.ticks_since_check <= app_update_interval_) {
        return {.slot = cached.slot};
    }
    // With loading set and the slot present, other look-ups are served the current slot while this
    // thread rechecks.
    cached.loading = true;
    cached.ticks_since_check = 0;
    return {.next = lookup::then::recheck,
            .slot = cached.slot,
            .known_time = cached.slot->get()->settings_time()};
}

app_slot_ptr app_manager::finish_load(const std::string& key, app_ptr app) {
    std::lock_guard lock(mutex_);
    // The entry cannot have gone meanwhile: nothing erases an entry that is
    // being loaded but its loader.
    const auto found = cache_.find(key);
    app_slot_ptr slot;
    if (app) {
        slot = std::make_shared<app_slot>(std::move(app));
        // The new slot is published and the loading mark cleared together, under one lock, before
        // the waiters are woken.
        found->second.slot = slot;
        found->second.loading = false;
    } else {
        cache_.erase(found);
    }
    load_done_.notify_all();
    return slot;
}

app_slot_ptr app_manager::finish_recheck(const std::string& key, const app_slot_ptr& slot,
                                         app_ptr fresh, bool failed) {
    std::lock_guard lock(mutex_);
    const auto found = cache_.find(key);
    load_done_.notify_all();
    if (failed) {
        // Holders of the slot keep it alive; only the cache forgets it.
        cache_.erase(found);
        return nullptr;
    }
    found->second.loading = false;
    if (fresh) {
        // Children reach their parent through this slot, so they see the new settings.
        slot->set(std::move(fresh));
    }
    return slot;
}

// An entry is erased only when it is not loading, has been idle longer than app_max_idle_time_,
// and is unused: the cache holds the only reference to the slot (a cached child holds its parent's
// slot), the slot holds the only reference to the application, and the count shows no clients.
void app_manager::on_timer() {
    std::lock_guard lock(mutex_);
    for (auto it = cache_.begin(); it != cache_.end();) {
        entry& e = it->second;
        ++e.idle_ticks;
        ++e.ticks_since_check;
        // Clients of a replaced version still count: dropping the entry
        // would start their path's count again from zero.
        const bool unused = e.slot && e.slot.use_count() == 1 && e.slot->used_by_slot_alone() &&
                            e.slot->get()->clients()->value() == 0;
        if (!e.loading && e.idle_ticks > app_max_idle_time_ && unused) {
            it = cache_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace qen
