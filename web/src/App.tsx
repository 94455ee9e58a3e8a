import { LoadingScreen } from "@/components/LoadingScreen";

// The page's root. The catalogue view and its providers take this place once the page
// talks to the native side; until then the hub shows its start screen.
export default function App() {
  return <LoadingScreen />;
}
