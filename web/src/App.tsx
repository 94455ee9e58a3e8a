import { QueryClient, QueryClientProvider } from "@tanstack/react-query";

import { CatalogueView } from "@/components/CatalogueView";
import { AppProvider } from "@/context/AppContext";
import { AppUpdateProvider } from "@/context/AppUpdateProvider";
import { AppBackground } from "@/kit/background";
import { Toaster } from "@/kit/toaster";

// One cache for the page's only cached value, the hub's version; default settings.
const queryClient = new QueryClient();

export default function App({ client = queryClient }: { client?: QueryClient }) {
  return (
    <QueryClientProvider client={client}>
      <AppUpdateProvider>
        <AppBackground>
          <AppProvider>
            <CatalogueView />
          </AppProvider>
        </AppBackground>
        {/* Outside the background, whose layer is a stacking context of its own: inside it, the
            toasts would lie under the drawer and the dialogs, which open over the whole page. */}
        <Toaster />
      </AppUpdateProvider>
    </QueryClientProvider>
  );
}
