-- What the scripts of the lvl cases share (one Lua state runs game-object,
-- GUI and render scripts alike): the level replaced (replace.path), its two
-- contents, and what is to happen to it next.
local M = {}

-- The replaced level's path and contents: its first ones and those of
-- replace.with (read on first use: a render script starts before the
-- "resource" module exists).
function M.load()
    if M.path then
        return
    end
    M.path = sys.get_config_string("replace.path", "")
    M.before = resource.load(M.path)
    M.after = resource.load(sys.get_config_string("replace.with", ""))
end

-- The contents to replace the level with next, taken once.
function M.take()
    local contents = M.want
    M.want = nil
    return contents
end

return M
